// The text of the progress line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "progress.h"

namespace {

// Runs progressLine over a table of phases and counts, comparing each text exactly, then over a
// name too long for the line, checking just its length, start and tail.
struct LineCase {
    ProgressPhase phase;
    const char *name;
    // When reading, a total of 0 leaves out the "of" part and the percentage; when writing, 0 of 0
    // shows as 100%.
    uint64_t done, total;
    std::string line;
};

TEST(ProgressLine, SaysWhatTheRunIsDoing) {
    const std::string longName = "/data/" + std::string(100, 'x') + "/last-part.txt";
    // Edges covered: 999960 would round to 1000.0 kB, so it moves up to 1.0 MB; 5000 of 4000 is
    // 125%, held at 100%.
    for (const LineCase &c : {
             LineCase{ProgressPhase::reading, "a.txt", 1234567, 3400000000, "matcalc: reading a.txt: 1.2 MB of 3.4 GB (0%)"},
             LineCase{ProgressPhase::reading, "a.txt", 999, 0, "matcalc: reading a.txt: 999 B"},
             LineCase{ProgressPhase::reading, "a.txt", 999960, 0, "matcalc: reading a.txt: 1.0 MB"},
             LineCase{ProgressPhase::reading, "a.txt", 5000, 4000, "matcalc: reading a.txt: 5.0 kB of 4.0 kB (100%)"},
             LineCase{ProgressPhase::multiplying, nullptr, 45, 100, "matcalc: multiplying: 45%"},
             LineCase{ProgressPhase::writing, nullptr, 0, 0, "matcalc: writing: 100%"},
             LineCase{ProgressPhase::none, nullptr, 0, 0, ""},
         }) {
        char line[128];
        const size_t length = progressLine(line, sizeof line, c.phase, c.name, c.done, c.total);
        EXPECT_EQ(std::string(line, length), c.line);
    }
    // A long name keeps its end, and the line fits 80 columns.
    char line[128];
    const size_t length = progressLine(line, sizeof line, ProgressPhase::reading, longName.c_str(), 1, 2);
    const std::string shown(line, length);
    EXPECT_LE(length, 79u) << shown;
    // With position 0, rfind can match only at the start, making this a prefix test.
    EXPECT_EQ(shown.rfind("matcalc: reading ...", 0), 0u) << shown;
    EXPECT_NE(shown.find("x/last-part.txt: 1 B of 2 B (50%)"), std::string::npos) << shown;
}

} // namespace
