# Cross build for i686 Linux with Debian's cross compiler (g++-i686-linux-gnu);
# the tests run under qemu-user, with the cross toolchain's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/i686-linux-gnu)
# qemu-i386 (Debian 12's 7.2) hangs in the first pthread_create of a
# dynamically linked 32-bit program; statically linked ones run. So the test
# programs are linked statically here, as the tools already are.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(MATCALC_STATIC_TOOLCHAIN ON)
