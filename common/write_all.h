// Writing all of some pieces of output.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "output_in_memory.h"
#include "platform.h"

// Writes pieces[0..count) to fd in order, as few writev calls as it takes,
// again after an interruption. Each call is asked at most IOV_MAX pieces and
// `most` bytes (largestTransfer: macOS refuses a writev of more than INT_MAX
// bytes), a piece longer than that in parts; output kept in memory is
// planned first (output_in_memory.h). Returns false, with errno set,
// when a write fails; the pieces are then left advanced past what was
// written.
inline bool writeAll(int fd, iovec *pieces, size_t count, size_t most = largestTransfer) {
    while (count > 0) {
        int taken = 0;
        size_t bytes = 0;
        while (size_t(taken) < count && taken < IOV_MAX && pieces[taken].iov_len <= most - bytes)
            bytes += pieces[taken++].iov_len;
        iovec part{pieces->iov_base, most}; // the first piece alone is too long
        ssize_t n = taken > 0 ? writevWithinMemory(fd, pieces, taken, bytes) : writevWithinMemory(fd, &part, 1, most);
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
