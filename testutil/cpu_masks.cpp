#include "cpu_masks.h"

#include <algorithm>
#include <cstdlib>

#include "run_program.h"

namespace {

constexpr const char *masks[] = {"glibc.cpu.hwcaps=-AVX512F", "glibc.cpu.hwcaps=-AVX2,-AVX512F,-FMA"};
// Set in the child, which then runs its test without children of its own.
constexpr const char *childMarker = "MATCALC_TEST_UNDER_CPU_MASK";

} // namespace

bool glibcMasks(const char *feature) {
    const char *tunables = getenv("GLIBC_TUNABLES");
    if (!tunables) return false;
    // Tunables are name=value pairs between colons; the hwcaps value is a
    // list of features between commas, each taken away with a minus.
    constexpr const char hwcaps[] = "glibc.cpu.hwcaps=";
    const std::string all = tunables, wanted = std::string("-") + feature;
    for (size_t at = 0; at <= all.size();) {
        const size_t end = std::min(all.find(':', at), all.size());
        const std::string tunable = all.substr(at, end - at);
        if (tunable.rfind(hwcaps, 0) == 0) {
            const std::string list = tunable.substr(sizeof hwcaps - 1);
            for (size_t from = 0; from <= list.size();) {
                const size_t comma = std::min(list.find(',', from), list.size());
                if (list.compare(from, comma - from, wanted) == 0) return true;
                from = comma + 1;
            }
        }
        at = end + 1;
    }
    return false;
}

std::string failuresUnderCpuMasks(const std::string &name) {
    if (getenv(childMarker)) return "";
    std::string failures;
    for (const char *mask : masks) {
        RunOptions options;
        options.environment = {{"GLIBC_TUNABLES", mask}, {childMarker, "1"}};
        const RunResult run = runProgram("/proc/self/exe", {"--gtest_filter=" + name}, options);
        if (run.status != 0 || run.out.find("[ RUN      ] " + name) == std::string::npos)
            failures += std::string("under ") + mask + ", status " + std::to_string(run.status) + ":\n" + run.out +
                        run.err;
    }
    return failures;
}
