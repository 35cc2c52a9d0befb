// The kernels this build has, best first, and the choice among them (what
// else a CPU family adds is listed in context.h).
#include "context.h"

#include "cpu.h"

namespace {

struct Family {
    Kernel kernel;
    bool (*cpuRuns)();
    KernelContext (*context)();
};

bool anyCpuRuns() { return true; }

constexpr Family families[] = {
#if defined(MATRIX_HAVE_AVX512)
    {Kernel::avx512, cpuHasAvx512f, avx512Context},
#endif
#if defined(MATRIX_HAVE_AVX2)
    {Kernel::avx2, cpuHasAvx2, avx2Context},
#endif
#if defined(MATRIX_HAVE_NEON)
    {Kernel::neon, anyCpuRuns, neonContext},
#endif
    {Kernel::portable, anyCpuRuns, portableContext},
};

constexpr const char *names[kernelCount] = {"portable", "avx2", "avx512", "neon"};

const Family *familyOf(Kernel kernel) {
    for (const Family &family : families)
        if (family.kernel == kernel) return &family;
    return nullptr;
}

} // namespace

const char *kernelName(Kernel kernel) { return names[size_t(kernel)]; }

bool cpuRuns(Kernel kernel) {
    const Family *family = familyOf(kernel);
    return family && family->cpuRuns();
}

KernelContext contextOf(Kernel kernel) {
    const Family *family = familyOf(kernel);
    KernelContext context = family ? family->context() : portableContext();
    context.kernel = kernel;
    context.name = kernelName(kernel);
    return context;
}

Kernel bestKernelFor(bool avx2, bool avx512f) {
#if defined(MATRIX_HAVE_AVX512)
    if (avx512f) return Kernel::avx512;
#endif
#if defined(MATRIX_HAVE_AVX2)
    if (avx2) return Kernel::avx2;
#endif
    (void)avx2, (void)avx512f;
#if defined(MATRIX_HAVE_NEON)
    return Kernel::neon;
#else
    return Kernel::portable;
#endif
}

Kernel bestKernelThisCpuRuns() {
    for (const Family &family : families)
        if (family.cpuRuns()) return family.kernel;
    return Kernel::portable;
}
