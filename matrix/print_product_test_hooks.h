// The printed product's hook for the tests, defined in print_product.cpp.
// The programs never set it: it is null there, and costs a load and a branch
// for each product printed in bands.
#pragma once

#include <atomic>
#include <cstddef>

// When set, told the bands of each product printed in bands, once printed.
extern std::atomic<void (*)(size_t bands)> bandsPrintedHook;
