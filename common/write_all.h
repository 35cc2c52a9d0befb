// Writing all of some pieces of output.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "output_in_memory.h"
#include "platform/system.h"

// Writes pieces[0..count) in order by write(pieces, n, bytes), a writev of n
// pieces and `bytes` bytes, as few calls as it takes, again after an
// interruption. Each call is asked at most IOV_MAX pieces and `most` bytes
// (largestTransfer: macOS refuses a writev of more than INT_MAX bytes), a
// piece longer than that in parts. Returns false, with errno set, when a
// write fails; the pieces are then left advanced past what was written.
template <class Write> bool writeInCalls(iovec *pieces, size_t count, size_t most, const Write &write) {
    while (count > 0) {
        int taken = 0;
        size_t bytes = 0;
        while (size_t(taken) < count && taken < IOV_MAX && pieces[taken].iov_len <= most - bytes)
            bytes += pieces[taken++].iov_len;
        iovec part{pieces->iov_base, most}; // the first piece alone is too long
        ssize_t n = taken > 0 ? write(pieces, taken, bytes) : write(&part, 1, most);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t done = size_t(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char *>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return true;
}

// writeInCalls by plain writev to fd.
inline bool writeAll(int fd, iovec *pieces, size_t count, size_t most = largestTransfer) {
    return writeInCalls(pieces, count, most, [fd](const iovec *p, int n, size_t) { return writev(fd, p, n); });
}

// writeInCalls to an output that may be kept in memory (output_in_memory.h),
// which is then planned a call at a time.
inline bool writeAllTo(const Output &out, iovec *pieces, size_t count, size_t most = largestTransfer) {
    if (!out.inMemory) return writeAll(out.fd, pieces, count, most);
    return writeInCalls(pieces, count, most,
                        [&out](const iovec *p, int n, size_t bytes) { return writevWithinMemory(out.fd, p, n, bytes); });
}
