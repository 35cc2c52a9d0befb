# Run by ctest: builds examples/subproject, a parent project that takes this
# project in by add_subdirectory, with CI=true in its environment, and checks
# that it gets nodrel::nodrel and the programs and nothing else: no tests, no
# benchmarks, no unprefixed options, no packaging, no install rules.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/run_checked.cmake)

set(ENV{CI} true)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/subproject -B ${WORK_DIR}/build -DMATCALC_SOURCE_DIR=${SOURCE_DIR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 4)
run(${EMULATOR} ${WORK_DIR}/build/walk)
if(NOT last_output STREQUAL "alpha\nbeta\ngamma\nremoved beta, 2 left\n")
  message(FATAL_ERROR "walk printed:\n${last_output}")
endif()

file(STRINGS ${WORK_DIR}/build/CMakeCache.txt cache)
foreach(line IN LISTS cache)
  if(line MATCHES "^(BUILD_BENCHMARKS|BUILD_FUZZERS|WARNINGS_AS_ERRORS|GTest_DIR|benchmark_DIR|CPACK_[A-Z_]*):")
    message(FATAL_ERROR "the parent's cache holds ${CMAKE_MATCH_1}")
  endif()
endforeach()
file(GLOB_RECURSE built LIST_DIRECTORIES false RELATIVE ${WORK_DIR}/build ${WORK_DIR}/build/*)
foreach(file IN LISTS built)
  if(file MATCHES "(_tests|_test|_bench|gen_matrix|first_touch)$" OR file MATCHES "CPackConfig")
    message(FATAL_ERROR "the parent's build made ${file}")
  endif()
endforeach()
run(${CMAKE_COMMAND} --install ${WORK_DIR}/build --prefix ${WORK_DIR}/installed)
file(GLOB_RECURSE installed RELATIVE ${WORK_DIR}/installed ${WORK_DIR}/installed/*)
if(NOT installed STREQUAL "bin/walk")
  message(FATAL_ERROR "the parent's install laid out: ${installed}")
endif()
