/* Makes one call of a program fail, for the tests of what the program does
 * then; preloaded (LD_PRELOAD) into a program built as it is installed.
 *
 *   INJECT_CALL   which kind of call: alloc (malloc, calloc, realloc,
 *                 posix_memalign), thread (pthread_create), read (read,
 *                 pread and their checked forms), write (write, writev)
 *   INJECT_AT     the call of that kind, counted from 1, that fails
 *   INJECT_AS     how it fails: ENOMEM, EAGAIN, EIO, ENOSPC or EINTR (that
 *                 errno), or "short" (a read or write of one byte only)
 *   INJECT_COUNT  a file to which the number of calls of the kind is
 *                 written at exit, for a run that fails nothing
 *   INJECT_CPUS   the CPUs the program is told it may use (sched_getaffinity)
 *   INJECT_LIMITS "macos": the limits of macOS's calls where they are
 *                 tighter than Linux's, besides any failure: a read, pread
 *                 or write of more than INT_MAX bytes, and a writev of more
 *                 than INT_MAX bytes or 1024 pieces, fail with EINVAL (Linux
 *                 moves 0x7ffff000 bytes and says so); a thread started
 *                 without attributes has a stack of 512 KiB (Linux's default
 *                 is the stack limit, 8 MiB)
 *
 * Calls are counted over all threads. Under qemu-user it is preloaded into
 * the emulated program alone (QEMU_SET_ENV=LD_PRELOAD=...). glibc's own
 * names for its allocator (__libc_malloc and the rest) serve the
 * allocations, so that nothing here allocates through itself. */
#define _GNU_SOURCE
/* Each of pread's names gets its own wrapper here, so none may be renamed. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

enum kind { none, alloc, thread, reading, writing };

static enum kind injected = none;
static long failAt = 0;
static int failWith = 0; /* an errno, or -1 for a short count */
static atomic_long calls;
static int configured = 0;
static int macosLimits = 0;

static void configure(void) {
    if (configured) return;
    configured = 1;
    const char *limits = getenv("INJECT_LIMITS");
    macosLimits = limits && !strcmp(limits, "macos");
    const char *call = getenv("INJECT_CALL");
    if (!call) return;
    injected = !strcmp(call, "alloc") ? alloc : !strcmp(call, "thread") ? thread
             : !strcmp(call, "read") ? reading : !strcmp(call, "write") ? writing : none;
    const char *at = getenv("INJECT_AT");
    failAt = at ? atol(at) : 0;
    const char *as = getenv("INJECT_AS");
    failWith = !as ? 0 : !strcmp(as, "short") ? -1 : !strcmp(as, "ENOMEM") ? ENOMEM : !strcmp(as, "EAGAIN") ? EAGAIN
             : !strcmp(as, "EIO") ? EIO : !strcmp(as, "ENOSPC") ? ENOSPC : !strcmp(as, "EINTR") ? EINTR : 0;
}

/* Set while this file looks up the functions it wraps, whose allocations are
 * not the program's. */
static __thread int lookingUp;

/* Whether this call, of kind `k`, is the one to fail. */
static int fails(enum kind k) {
    configure();
    if (k != injected || lookingUp) return 0;
    return atomic_fetch_add(&calls, 1) + 1 == failAt;
}

__attribute__((destructor)) static void writeCount(void) {
    const char *path = getenv("INJECT_COUNT");
    if (!path) return;
    FILE *file = fopen(path, "w");
    if (file) {
        fprintf(file, "%ld\n", atomic_load(&calls));
        fclose(file);
    }
}

void *malloc(size_t size) {
    if (fails(alloc)) return errno = ENOMEM, NULL;
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    if (fails(alloc)) return errno = ENOMEM, NULL;
    return __libc_calloc(count, size);
}
void *realloc(void *old, size_t size) {
    if (fails(alloc)) return errno = ENOMEM, NULL;
    return __libc_realloc(old, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    if (fails(alloc)) return ENOMEM;
    void *block = __libc_memalign(alignment, size);
    if (!block) return ENOMEM;
    *out = block;
    return 0;
}

#define NEXT(name)                                                  \
    static __typeof__(name) *next_##name;                           \
    if (!next_##name) {                                             \
        lookingUp = 1;                                              \
        next_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name);  \
        lookingUp = 0;                                              \
    }

/* Whether a transfer of `count` bytes goes past macOS's limit. */
static int pastTransferLimit(size_t count) {
    configure();
    return macosLimits && count > (size_t)INT_MAX;
}

int pthread_create(pthread_t *handle, const pthread_attr_t *attributes, void *(*body)(void *), void *argument) {
    NEXT(pthread_create);
    if (fails(thread)) return failWith > 0 ? failWith : EAGAIN;
    if (macosLimits && !attributes) {
        pthread_attr_t macosDefault;
        pthread_attr_init(&macosDefault);
        pthread_attr_setstacksize(&macosDefault, 512 * 1024);
        int result = next_pthread_create(handle, &macosDefault, body, argument);
        pthread_attr_destroy(&macosDefault);
        return result;
    }
    return next_pthread_create(handle, attributes, body, argument);
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set) {
    NEXT(sched_getaffinity);
    const char *cpus = getenv("INJECT_CPUS");
    if (!cpus || pid != 0) return next_sched_getaffinity(pid, size, set);
    CPU_ZERO_S(size, set);
    for (int cpu = 0; cpu < atoi(cpus); ++cpu) CPU_SET_S(cpu, size, set);
    return 0;
}


ssize_t read(int fd, void *into, size_t count) {
    NEXT(read);
    if (pastTransferLimit(count)) return errno = EINVAL, -1;
    if (fails(reading)) {
        if (failWith < 0 && count > 1) return next_read(fd, into, 1);
        return errno = failWith, -1;
    }
    return next_read(fd, into, count);
}
ssize_t __read_chk(int fd, void *into, size_t count, size_t room) {
    (void)room;
    return read(fd, into, count);
}
/* pread64's offset is the wider one on 32-bit systems; pread takes the
 * same way, its offset widened. */
ssize_t pread64(int fd, void *into, size_t count, off64_t offset) {
    NEXT(pread64);
    if (pastTransferLimit(count)) return errno = EINVAL, -1;
    if (fails(reading)) {
        if (failWith < 0 && count > 1) return next_pread64(fd, into, 1, offset);
        return errno = failWith, -1;
    }
    return next_pread64(fd, into, count, offset);
}
ssize_t pread(int fd, void *into, size_t count, off_t offset) { return pread64(fd, into, count, offset); }
ssize_t __pread_chk(int fd, void *into, size_t count, off_t offset, size_t room) {
    (void)room;
    return pread(fd, into, count, offset);
}
ssize_t __pread64_chk(int fd, void *into, size_t count, off64_t offset, size_t room) {
    (void)room;
    return pread64(fd, into, count, offset);
}

ssize_t write(int fd, const void *from, size_t count) {
    NEXT(write);
    if (pastTransferLimit(count)) return errno = EINVAL, -1;
    if (fails(writing)) {
        if (failWith < 0 && count > 1) return next_write(fd, from, 1);
        return errno = failWith, -1;
    }
    return next_write(fd, from, count);
}
ssize_t writev(int fd, const struct iovec *pieces, int count) {
    NEXT(writev);
    configure();
    if (macosLimits) {
        size_t total = 0;
        for (int i = 0; i < count && total <= (size_t)INT_MAX; ++i) total += pieces[i].iov_len;
        if (count <= 0 || count > 1024 || pastTransferLimit(total)) return errno = EINVAL, -1;
    }
    if (fails(writing)) {
        if (failWith < 0 && count > 0 && pieces[0].iov_len > 1) {
            struct iovec one = {pieces[0].iov_base, 1};
            return next_writev(fd, &one, 1);
        }
        if (failWith >= 0) return errno = failWith, -1;
    }
    return next_writev(fd, pieces, count);
}
