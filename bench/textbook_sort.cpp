#include "textbook_sort.h"

// Kept out of line and in its own unit so that the compiler sees it as written.
void textbookBubbleSort(int32_t *v, int32_t size) {
    for (int32_t i = 0; i < size - 1; ++i)
        for (int32_t j = size - 1; j > i; --j)
            if (v[j] < v[j - 1]) {
                int32_t temp = v[j];
                v[j] = v[j - 1];
                v[j - 1] = temp;
            }
}
