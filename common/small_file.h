// Reading a small file whole: one of /proc, /sys or a cgroup's, a line or a
// few hundred bytes that the system writes out when it is read.
#pragma once

#include <cstddef>

// Room for a path of the files read here: Linux's PATH_MAX, which POSIX
// leaves a system free not to define.
constexpr size_t pathRoom = 4096;

// Reads the file at `path` into buffer[0 .. room), as much of it as room - 1
// bytes hold, and ends it with a 0 byte: false, with buffer empty, when it
// can't be opened or read. A file longer than that is cut short.
bool readSmallFile(const char *path, char *buffer, size_t room);

// The same for dir/name; false as well when the path is longer than a path
// may be.
bool readSmallFileIn(const char *dir, const char *name, char *buffer, size_t room);

// The same for a file kept open (fd, -1 where it could not be opened), read
// from its start: the system writes such a file out anew at each reading, so
// a file read again and again (a cgroup's, at every plan) needs its path
// looked up and the file opened only once.
bool readSmallFileAt(int fd, char *buffer, size_t room);

// dir/name opened for readSmallFileAt, or -1.
int openSmallFileIn(const char *dir, const char *name);
