# zig 0.11, whose clang builds the macOS presets (cmake/darwin-zig.cmake)
# and the routers' (cmake/linux-musl-zig.cmake); ZIG_REMEDY says how to
# get it.
set(ZIG ${CMAKE_CURRENT_LIST_DIR}/../build/zig/zig CACHE FILEPATH "zig 0.11, whose clang builds for macOS and the routers")
set(ZIG_REMEDY "install it with scripts/lib/zig.sh build/zig")
