# What the two macOS cross builds share (x86_64-macos.cmake, arm64-macos.cmake
# set the CPU and the oldest system first): Debian's clang 14 and ld64.lld,
# and an SDK made of zig's copy of the macOS C headers, libc++'s headers and
# libSystem's link stub, which cmake/toolchains/fetch-zig puts in a cache.
# Nothing built here runs here; the tests are compiled and not linked.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_OSX_ARCHITECTURES ${CMAKE_SYSTEM_PROCESSOR})

include(${CMAKE_CURRENT_LIST_DIR}/zig_bundle.cmake)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MATCALC_TOOLCHAIN_CACHE)
set(sdk ${MATCALC_ZIG_BUNDLE}/macos-sdk/${CMAKE_SYSTEM_PROCESSOR})
if(NOT EXISTS ${sdk}/usr/lib/libSystem.tbd)
  message(FATAL_ERROR "No macOS SDK at ${sdk}: run cmake/toolchains/fetch-zig to fetch it "
                      "(once; it needs npm), or set MATCALC_TOOLCHAIN_CACHE to where it put it")
endif()
set(CMAKE_OSX_SYSROOT ${sdk})

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${CMAKE_SYSTEM_PROCESSOR}-apple-macos${CMAKE_OSX_DEPLOYMENT_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${CMAKE_C_COMPILER_TARGET})
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
set(CMAKE_NM llvm-nm-14)
set(CMAKE_OBJDUMP llvm-objdump-14)
set(CMAKE_LINKER ld64.lld-14)
set(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool-14)

# libc++'s headers from the SDK, configured as Apple ships them (zig's copy
# leaves the configuration to the compiler's command line), rather than the
# build machine's; an API that the oldest system lacks is an error.
set(CMAKE_CXX_FLAGS_INIT "-stdlib++-isystem ${sdk}/usr/include/c++/v1 -D_LIBCPP_ABI_VERSION=1 -D_LIBCPP_ABI_NAMESPACE=__1 -D_LIBCPP_HAS_THREAD_API_PTHREAD")
string(APPEND CMAKE_C_FLAGS_INIT " -Werror=unguarded-availability-new")
string(APPEND CMAKE_CXX_FLAGS_INIT " -Werror=unguarded-availability-new")
# Apple's linker's part, by lld. The programs need nothing of the C++
# library, and the SDK has no link stub of it: they link libSystem alone.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib++")

set(CMAKE_FIND_ROOT_PATH ${sdk})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
