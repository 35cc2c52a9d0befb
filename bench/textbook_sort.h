// The bubble sort as a textbook writes it: one branch per step.
#pragma once

#include <cstdint>

void textbookBubbleSort(int32_t *v, int32_t size);
