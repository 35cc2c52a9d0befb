# Run by ctest: the program of a man page's EXAMPLES (its lines between .nf
# and .fi, with roff's \- and \e read as - and \) compiled as a user would
# compile it, warnings as errors, linked with the library, and run: it must
# print EXPECTED.
#   -DPAGE=nodrel.3 -DCC=cc -DINCLUDE=dir -DLIBRARY=libnodrel.a -DEXPECTED=... -DWORK_DIR=...
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
file(READ ${PAGE} page)
if(NOT page MATCHES "\n\\.SH EXAMPLES\n\\.nf\n(.*)\n\\.fi\n")
  message(FATAL_ERROR "${PAGE}: no program between .nf and .fi under EXAMPLES")
endif()
set(program "${CMAKE_MATCH_1}")
string(FIND "${program}" "\n.fi\n" end)
string(SUBSTRING "${program}" 0 ${end} program)
string(REPLACE "\\-" "-" program "${program}")
string(REPLACE "\\e" "\\" program "${program}")
file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/example.c "${program}\n")
run(${CC} -std=c11 -Wall -Wextra -Werror -I${INCLUDE} ${WORK_DIR}/example.c ${LIBRARY} -o ${WORK_DIR}/example)
run(${WORK_DIR}/example)
if(NOT last_output STREQUAL EXPECTED)
  message(FATAL_ERROR "${PAGE}: its example printed:\n${last_output}\nnot:\n${EXPECTED}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "${PAGE}: its example compiles and prints what it should")
