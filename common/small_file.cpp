/*
 * The path forms build a path, open it and hand the descriptor to one pread loop, which fills the
 * buffer and ends it with a 0 byte.
 */
#include "small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool readSmallFileAt(int fd, char *buffer, size_t room) {
    if (room == 0) return false;
    buffer[0] = '\0';
    if (fd < 0) return false;
    // Files of /proc and /sys may come in several reads, each a piece that
    // the system has written out.
    size_t filled = 0;
    bool read = true;
    // One byte stays back for the ending 0; with room 1 nothing is read and the result is true.
    while (filled < room - 1) {
        const ssize_t n = pread(fd, buffer + filled, room - 1 - filled, off_t(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read = false;
        if (n <= 0) break;
        filled += size_t(n);
    }
    // A failure after some pieces drops those too.
    buffer[read ? filled : 0] = '\0';
    return read;
}

bool readSmallFile(const char *path, char *buffer, size_t room) {
    const int fd = room > 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    const bool read = readSmallFileAt(fd, buffer, room);
    if (fd >= 0) close(fd);
    return read;
}

int openSmallFileIn(const char *dir, const char *name) {
    char path[pathRoom];
    // snprintf returns the length without its 0 byte, so 4095 fits and 4096 is already cut short.
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= int(sizeof path)) return -1;
    return open(path, O_RDONLY | O_CLOEXEC);
}

bool readSmallFileIn(const char *dir, const char *name, char *buffer, size_t room) {
    char path[pathRoom];
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= int(sizeof path)) {
        // readSmallFile, which would empty the buffer, is not reached here.
        if (room > 0) buffer[0] = '\0';
        return false;
    }
    return readSmallFile(path, buffer, room);
}
