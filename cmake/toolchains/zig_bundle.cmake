# Where cmake/toolchains/fetch-zig unpacks zig's bundle, as it chooses it:
# MATCALC_TOOLCHAIN_CACHE (a CMake or an environment variable), else
# ${XDG_CACHE_HOME:-~/.cache}/matcalc-tools. Sets MATCALC_ZIG_BUNDLE.
if(NOT MATCALC_TOOLCHAIN_CACHE)
  if(DEFINED ENV{MATCALC_TOOLCHAIN_CACHE})
    set(MATCALC_TOOLCHAIN_CACHE "$ENV{MATCALC_TOOLCHAIN_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(MATCALC_TOOLCHAIN_CACHE "$ENV{XDG_CACHE_HOME}/matcalc-tools")
  else()
    set(MATCALC_TOOLCHAIN_CACHE "$ENV{HOME}/.cache/matcalc-tools")
  endif()
endif()
set(MATCALC_ZIG_BUNDLE ${MATCALC_TOOLCHAIN_CACHE}/zig-0.11.0)
