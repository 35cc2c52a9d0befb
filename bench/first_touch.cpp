// How fast this machine hands out fresh memory: the time to touch, for the
// first time, every page of a block allocated as matcalc allocates its
// matrices. In a virtual machine whose host takes back freed memory this can
// swing tenfold between runs, and it bounds every case that fills new
// matrices on one core. Prints GB/s.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    const size_t mib = argc > 1 ? size_t(atol(argv[1])) : 256;
    const size_t bytes = mib << 20, hugePage = size_t(2) << 20;
    char *block = static_cast<char *>(aligned_alloc(hugePage, bytes));
    if (!block) return 1;
    madvise(block, bytes, MADV_HUGEPAGE);
    auto start = std::chrono::steady_clock::now();
    for (size_t offset = 0; offset < bytes; offset += 4096) block[offset] = 1;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%.2f\n", double(bytes) / seconds / 1e9);
    free(block);
    return 0;
}
