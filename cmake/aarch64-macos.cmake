# macOS on Apple's own CPUs (arm64), from macOS 11.
set(ZIG_TARGET aarch64-macos.11.0)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(DEB_CPU arm64)
include(${CMAKE_CURRENT_LIST_DIR}/darwin-zig.cmake)
