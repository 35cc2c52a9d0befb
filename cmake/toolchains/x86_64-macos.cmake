# Cross build for macOS 10.13 or later on x86-64 (see macos.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 10.13)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
