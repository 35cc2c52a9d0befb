# Build for Linux on x86-64 against musl, as Alpine has it: zig's clang
# links static programs against musl and its own libc++
# (cmake/toolchains/fetch-zig puts it in a cache). They run here like any
# other, so the whole suite runs.
include(${CMAKE_CURRENT_LIST_DIR}/zig_bundle.cmake)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MATCALC_TOOLCHAIN_CACHE)
set(zig_bin ${MATCALC_ZIG_BUNDLE}/bin)
if(NOT EXISTS ${zig_bin}/zig-c++)
  message(FATAL_ERROR "No zig at ${MATCALC_ZIG_BUNDLE}: run cmake/toolchains/fetch-zig to fetch it "
                      "(once; it needs npm), or set MATCALC_TOOLCHAIN_CACHE to where it put it")
endif()
set(CMAKE_C_COMPILER ${zig_bin}/zig-cc)
set(CMAKE_CXX_COMPILER ${zig_bin}/zig-c++)
set(CMAKE_AR ${zig_bin}/zig-ar)
set(CMAKE_RANLIB ${zig_bin}/zig-ranlib)
set(MATCALC_STATIC_TOOLCHAIN ON)
