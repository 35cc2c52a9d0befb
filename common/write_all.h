// Writing all of some pieces of output.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

// Writes pieces[0..count) to fd in order, as few writev calls as it takes,
// again after an interruption. Returns false, with errno set, when a write
// fails; the pieces are then left advanced past what was written.
inline bool writeAll(int fd, iovec *pieces, size_t count) {
    while (count > 0) {
        ssize_t n = writev(fd, pieces, int(std::min<size_t>(count, IOV_MAX)));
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
