# Where cmake/toolchains/fetch-zig unpacks zig's bundle, as it chooses it:
# MATCALC_TOOLCHAIN_CACHE (a CMake or an environment variable), else
# ${XDG_CACHE_HOME:-~/.cache}/matcalc-tools; kept in the build's cache, so
# that the build finds it again. Sets MATCALC_ZIG_BUNDLE.
if(NOT MATCALC_TOOLCHAIN_CACHE)
  if(DEFINED ENV{MATCALC_TOOLCHAIN_CACHE})
    set(cache "$ENV{MATCALC_TOOLCHAIN_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(cache "$ENV{XDG_CACHE_HOME}/matcalc-tools")
  else()
    set(cache "$ENV{HOME}/.cache/matcalc-tools")
  endif()
  set(MATCALC_TOOLCHAIN_CACHE "${cache}" CACHE PATH "Where cmake/toolchains/fetch-zig put zig's bundle")
endif()
set(MATCALC_ZIG_BUNDLE ${MATCALC_TOOLCHAIN_CACHE}/zig-0.11.0)
