// A sliver of a packed with NEON: two rows by two columns at a time, turned
// in registers.
#include "pack.h"

#if defined(MATRIX_HAVE_NEON)
#include <arm_neon.h>

size_t packSliverOfANeon(const double *const *rowsOf, size_t sliver, size_t depth, double *out) {
    constexpr size_t six = neonTileRows;
    if (sliver != six) return 0;
    // The rows' pointers in registers, not read again for each pair.
    const double *rows[six];
    for (size_t i = 0; i < six; ++i) rows[i] = rowsOf[i];
    size_t k = 0;
    for (; k + 2 <= depth; k += 2, out += 2 * six)
        for (size_t i = 0; i < six; i += 2) {
            const float64x2_t upper = vld1q_f64(rows[i] + k), lower = vld1q_f64(rows[i + 1] + k);
            vst1q_f64(out + i, vzip1q_f64(upper, lower));
            vst1q_f64(out + six + i, vzip2q_f64(upper, lower));
        }
    return k;
}

#endif
