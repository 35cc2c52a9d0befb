/*
 * Turns a fault into one line on standard error, worded by its kind, or by the system's text for
 * an errno when reading itself failed.
 */
#include "read_fault.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "progress.h"

void reportReadError(const char *name, int error) {
    progressErase();
    fprintf(stderr, "matcalc: %s: %s\n", name, strerror(error));
}

void reportFault(const char *name, const Fault &fault) {
    // Must branch off before the line number is printed: readFault leaves `line` at its default,
    // UINT64_MAX.
    if (fault.kind == Fault::readError) {
        reportReadError(name, fault.error);
        return;
    }
    progressErase();
    fprintf(stderr, "matcalc: %s:%" PRIu64 ": ", name, fault.line);
    switch (fault.kind) {
    case Fault::outOfRange: fputs("value out of range", stderr); break;
    // Header and row counts share one wording: a header holding one count gives "expected 2
    // values, found 1".
    case Fault::valueCount:
    case Fault::headerCount:
        fprintf(stderr, "expected %" PRIu64 " values, found %" PRIu64, fault.expected, fault.found);
        break;
    case Fault::negativeRows: fputs("negative row count", stderr); break;
    case Fault::negativeCols: fputs("negative column count", stderr); break;
    case Fault::missingRows:
        fprintf(stderr, "expected %" PRIu64 " rows, found %" PRIu64, fault.expected, fault.found);
        break;
    case Fault::extraData: fputs("data after the last row", stderr); break;
    default: break; // readError is said above; none is never reported
    }
    // The cases above leave the line open, so it ends here.
    fputc('\n', stderr);
}
