# Run by ctest: installs the build, moves the installed tree, and builds and
# runs examples/nodrel/walk.c against it with cc, pkg-config and find_package.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/run_checked.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/keep_install_manifest.cmake)

set(expected "alpha\nbeta\ngamma\nremoved beta, 2 left\n")
function(expect_walk program)
  run(${EMULATOR} ${program})
  if(NOT last_output STREQUAL expected)
    message(FATAL_ERROR "${program} printed:\n${last_output}")
  endif()
endfunction()

separate_arguments(flags UNIX_COMMAND "${C_FLAGS}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
keep_install_manifest(${BUILD_DIR} ${WORK_DIR}/users_install_manifest.txt)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/first RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
restore_install_manifest(${BUILD_DIR} ${WORK_DIR}/users_install_manifest.txt ${WORK_DIR}/install_manifest.txt)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the install failed:\n${out}\n${err}")
endif()
file(RENAME ${WORK_DIR}/first ${WORK_DIR}/moved)
set(prefix ${WORK_DIR}/moved)

# Plain C: the C compiler alone, no C++ runtime.
run(${C_COMPILER} -std=c11 ${flags} ${EXAMPLE_DIR}/walk.c -I${prefix}/include -L${prefix}/${LIBDIR}
    -lnodrel -o ${WORK_DIR}/walk_cc)
expect_walk(${WORK_DIR}/walk_cc)

# pkg-config, pointed at the moved tree, where pkg-config is installed.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs nodrel)
  separate_arguments(pc_flags UNIX_COMMAND "${last_output}")
  run(${C_COMPILER} -std=c11 ${flags} ${EXAMPLE_DIR}/walk.c ${pc_flags} -o ${WORK_DIR}/walk_pc)
  expect_walk(${WORK_DIR}/walk_pc)
else()
  message(STATUS "pkg-config is not installed: its part of the test is left out")
endif()

# find_package(nodrel CONFIG).
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/cmake_build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake_build)
expect_walk(${WORK_DIR}/cmake_build/walk)

# A consumer that has C++ enabled as well still links a C program with the C
# compiler: the package says the library needs nothing of C++.
file(WRITE ${WORK_DIR}/mixed/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(mixed LANGUAGES C CXX)
find_package(nodrel 1.0 CONFIG REQUIRED)
add_executable(walk ${EXAMPLE_DIR}/walk.c)
target_link_libraries(walk PRIVATE nodrel::nodrel)
")
run(${CMAKE_COMMAND} -S ${WORK_DIR}/mixed -B ${WORK_DIR}/mixed/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release)
file(STRINGS ${WORK_DIR}/mixed/build/CMakeFiles/walk.dir/link.txt link LIMIT_COUNT 1)
if(NOT link MATCHES "^${C_COMPILER} ")
  message(FATAL_ERROR "a C program is linked as: ${link}")
endif()
