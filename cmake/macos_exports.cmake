# Reads the names a macOS link stub (a .tbd, version 4, as libSystem's) lets
# a program of the given target call: those it exports or re-exports for
# that target, itself or through the libraries it re-exports whole.
#   macos_exports(OUT TBD TARGET)    TARGET: x86_64-macos, arm64-macos, ...
function(macos_exports out tbd target)
  file(READ ${tbd} text)
  # Each top-level key (exports:, reexports:, undefineds: ...) becomes a
  # marker; every list in brackets keeps its key. Lines fold inside lists.
  string(REGEX REPLACE "\n([a-z-]+):" " @\\1@ " text "${text}")
  string(REPLACE "\n" " " text "${text}")
  string(REGEX MATCHALL "@[a-z-]+@|[a-z-]+: *\\[[^]]*\\]" items "${text}")
  set(names)
  set(section "")
  set(targeted OFF)
  foreach(item IN LISTS items)
    if(item MATCHES "^@(.*)@$")
      set(section "${CMAKE_MATCH_1}")
      continue()
    endif()
    string(REGEX MATCH "^[a-z-]+" key "${item}")
    string(REGEX REPLACE "^[a-z-]+: *\\[(.*)\\]$" "\\1" values "${item}")
    string(REGEX REPLACE "[' ]" "" values "${values}")
    string(REPLACE "," ";" values "${values}")
    if(key STREQUAL "targets")
      set(targeted OFF)
      if(target IN_LIST values)
        set(targeted ON)
      endif()
    elseif(targeted AND section MATCHES "^(exports|reexports)$"
           AND key MATCHES "^(symbols|weak-symbols|thread-local-symbols)$")
      list(APPEND names ${values})
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
