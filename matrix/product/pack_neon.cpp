// A sliver of a packed with NEON: two rows by two columns at a time, turned
// in registers.
#include "pack.h"

#if defined(MATRIX_HAVE_NEON_PACK)
#include <arm_neon.h>

size_t packSliverOfANeon(const double *const *rows, size_t sliver, size_t depth, double *out) {
    size_t k = 0;
    for (; k + 2 <= depth; k += 2)
        for (size_t i = 0; i < sliver; i += 2) {
            const float64x2_t upper = vld1q_f64(rows[i] + k), lower = vld1q_f64(rows[i + 1] + k);
            vst1q_f64(out + k * sliver + i, vzip1q_f64(upper, lower));
            vst1q_f64(out + (k + 1) * sliver + i, vzip2q_f64(upper, lower));
        }
    return k;
}

#endif
