# Run by ctest in a macOS build: fails on any name that the given programs
# and static libraries call from outside themselves (nm -u) and that
# libSystem's link stub does not export for the target, so that what was
# built links and loads against libSystem alone.
#   -DNM=llvm-nm -DTBD=.../libSystem.tbd -DTARGET=x86_64-macos -DFILES=a|b.a|...
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/macos_exports.cmake)
string(REPLACE "|" ";" files "${FILES}")
macos_exports(exported ${TBD} ${TARGET})
list(LENGTH exported count)
if(count LESS 1000)
  message(FATAL_ERROR "${TBD} exports only ${count} names for ${TARGET}: not libSystem's stub?")
endif()

execute_process(COMMAND ${NM} -u -j ${files} OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${files}")
endif()
execute_process(COMMAND ${NM} -j --defined-only ${files} OUTPUT_VARIABLE defined_text)
string(REGEX REPLACE "\n" ";" undefined "${text}")
string(REGEX REPLACE "\n" ";" defined "${defined_text}")
set(foreign)
foreach(name IN LISTS undefined)
  # nm's headings of each file and member ("file.a(x.o):") and blank lines
  if(name STREQUAL "" OR name MATCHES ":$")
    continue()
  endif()
  if(NOT name IN_LIST exported AND NOT name IN_LIST defined)
    list(APPEND foreign "${name}")
  endif()
endforeach()
if(foreign)
  list(REMOVE_DUPLICATES foreign)
  list(JOIN foreign "\n  " shown)
  message(FATAL_ERROR "called, and not exported by libSystem for ${TARGET}:\n  ${shown}")
endif()
list(REMOVE_DUPLICATES undefined)
list(LENGTH undefined called)
message(STATUS "${called} names called from outside, every one exported by libSystem (${count} names)")
