# Cross build for macOS 11 or later on arm64 (see macos.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
