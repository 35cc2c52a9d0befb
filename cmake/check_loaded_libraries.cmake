# Run by ctest: fails where a program loads a shared library beside the C
# library's own (the C library, its loader, on some targets its loader named
# as a library): the C++ runtime, libgcc or the maths library come inside
# the programs, and each library more costs every small run its loading.
#   -DOBJDUMP=objdump -DFILES=matcalc|numsort|...
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" files "${FILES}")
foreach(file IN LISTS files)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} can't read ${file}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE "NEEDED +" "" library "${entry}")
    if(NOT library MATCHES "^(libc\\.so|libc\\.musl|ld-linux|ld64\\.so|ld\\.so|ld-musl)")
      message(FATAL_ERROR "${file} loads ${library}")
    endif()
  endforeach()
endforeach()
