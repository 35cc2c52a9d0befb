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

namespace {

// The first family of the list, the best, for which `runs` holds.
template <class Runs> Kernel firstFamilyThat(const Runs &runs) {
    for (const Family &family : families)
        if (runs(family)) return family.kernel;
    return Kernel::portable;
}

} // namespace

Kernel bestKernelFor(bool avx2, bool avx512f) {
    return firstFamilyThat([&](const Family &family) {
        return family.kernel == Kernel::avx512 ? avx512f : family.kernel == Kernel::avx2 ? avx2 : true;
    });
}

Kernel bestKernelThisCpuRuns() {
    return firstFamilyThat([](const Family &family) { return family.cpuRuns(); });
}
