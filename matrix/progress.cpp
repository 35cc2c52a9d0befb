#include "progress.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sleep_for.h"
#include "workers.h"
#include "write_all.h"

std::atomic<bool> progressShown{false};

namespace {

// A run shorter than this shows nothing; a shown line changes this often.
constexpr long quietMs = 1000, everyMs = 250;
// A line fits a terminal of 80 columns without wrapping.
constexpr size_t widest = 79;

std::atomic<ProgressPhase> phaseNow{ProgressPhase::none};
std::atomic<const char *> nameNow{nullptr};
std::atomic<uint64_t> doneNow{0}, totalNow{0};
// Whether standard output is a terminal, taken to be the one that shows the
// line: the line is then erased before the results are written.
bool resultsOnTerminal = false;

// Held while the line is drawn or erased, so that no line is drawn after
// the erasing.
pthread_mutex_t drawing = PTHREAD_MUTEX_INITIALIZER;
bool erased = false;    // for good
size_t drawnLength = 0; // of the line on the screen, 0 for none

// Replaces the line on the screen by `line` (empty to clear it): a carriage
// return, the line, and spaces over what the longer one before it left.
void redraw(const char *line, size_t length) {
    char text[2 * widest + 4];
    size_t n = 0;
    text[n++] = '\r';
    memcpy(text + n, line, length);
    n += length;
    if (drawnLength > length) {
        memset(text + n, ' ', drawnLength - length);
        n += drawnLength - length;
        if (length == 0) text[n++] = '\r';
    }
    // A line that can't be shown is no failure, and leaves errno as it was:
    // the message that follows an erasing may be errno's.
    const int error = errno;
    iovec piece{text, n};
    writeAll(STDERR_FILENO, &piece, 1);
    errno = error;
    drawnLength = length;
}

void *report(void *) {
    sleepForNanoseconds(int64_t(quietMs) * 1000000);
    for (;;) {
        pthread_mutex_lock(&drawing);
        if (erased) {
            pthread_mutex_unlock(&drawing);
            return nullptr;
        }
        char line[128];
        const size_t length = progressLine(line, sizeof line, phaseNow.load(), nameNow.load(), doneNow.load(),
                                           totalNow.load());
        redraw(line, length);
        pthread_mutex_unlock(&drawing);
        sleepForNanoseconds(int64_t(everyMs) * 1000000);
    }
}

// "999 B", "12.3 kB", "1.2 GB": decimal units, as disks are sold.
void writeSize(char *out, size_t room, uint64_t bytes) {
    static const char *const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1000) {
        snprintf(out, room, "%u B", unsigned(bytes));
        return;
    }
    double size = double(bytes) / 1000;
    size_t unit = 0;
    for (; size >= 999.95 && unit + 1 < sizeof units / sizeof *units; ++unit) size /= 1000;
    snprintf(out, room, "%.1f %s", size, units[unit]);
}

unsigned percent(uint64_t done, uint64_t total) {
    if (done >= total) return 100;
    return unsigned(double(done) / double(total) * 100);
}

} // namespace

void progressStart() {
    if (!isatty(STDERR_FILENO)) return;
    resultsOnTerminal = isatty(STDOUT_FILENO);
    // Without a thread for it, the run goes on without the line.
    progressShown.store(true);
    if (!startServiceThread(report, nullptr)) progressShown.store(false);
}

void progressPhase(ProgressPhase phase, uint64_t total, const char *name) {
    if (!progressShown.load(std::memory_order_relaxed)) return;
    if (phase == ProgressPhase::writing && resultsOnTerminal) {
        progressErase();
        return;
    }
    doneNow.store(0, std::memory_order_relaxed);
    totalNow.store(total, std::memory_order_relaxed);
    nameNow.store(name, std::memory_order_relaxed);
    phaseNow.store(phase, std::memory_order_relaxed);
}

void progressBeforeResults() {
    if (progressShown.load(std::memory_order_relaxed) && resultsOnTerminal) progressErase();
}

void progressAddShown(uint64_t units) { doneNow.fetch_add(units, std::memory_order_relaxed); }

void progressErase() {
    if (!progressShown.load()) return;
    pthread_mutex_lock(&drawing);
    if (!erased) {
        erased = true;
        progressShown.store(false);
        if (drawnLength > 0) redraw("", 0);
    }
    pthread_mutex_unlock(&drawing);
}

size_t progressLine(char *line, size_t room, ProgressPhase phase, const char *name, uint64_t done, uint64_t total) {
    if (room > widest + 1) room = widest + 1;
    int length = 0;
    switch (phase) {
    case ProgressPhase::none: line[0] = '\0'; break;
    case ProgressPhase::reading: {
        char amount[64], size[24];
        writeSize(size, sizeof size, done);
        if (total > 0) {
            char whole[24];
            writeSize(whole, sizeof whole, total);
            snprintf(amount, sizeof amount, "%s of %s (%u%%)", size, whole, percent(done, total));
        } else {
            snprintf(amount, sizeof amount, "%s", size);
        }
        // A long name keeps its end, which tells files apart.
        const char *shown = name ? name : "";
        const size_t fixed = strlen("matcalc: reading : ") + strlen(amount);
        const size_t nameRoom = room - 1 > fixed + 3 ? room - 1 - fixed : 3;
        const size_t nameLength = strlen(shown);
        if (nameLength > nameRoom)
            length = snprintf(line, room, "matcalc: reading ...%s: %s", shown + nameLength - (nameRoom - 3), amount);
        else
            length = snprintf(line, room, "matcalc: reading %s: %s", shown, amount);
        break;
    }
    case ProgressPhase::multiplying:
        length = snprintf(line, room, "matcalc: multiplying: %u%%", percent(done, total));
        break;
    case ProgressPhase::writing:
        length = snprintf(line, room, "matcalc: writing: %u%%", percent(done, total));
        break;
    }
    if (length < 0) length = 0;
    return size_t(length) < room ? size_t(length) : room - 1;
}
