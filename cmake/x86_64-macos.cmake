# macOS on Intel's CPUs (x86-64), from macOS 11.
set(ZIG_TARGET x86_64-macos.11.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DEB_CPU amd64)
include(${CMAKE_CURRENT_LIST_DIR}/darwin-zig.cmake)
