# Shared by the musl toolchain files: what their presets build, for a
# configure that names the toolchain file alone. A program on musl is
# static here, for a dynamic one would need musl's libc.so through
# glibc's loader; CMakeLists.txt stops a configure that asks for one.
set(C_LIBRARY musl)
set(STATIC ON CACHE BOOL "Link the programs fully static")
set(CMAKE_BUILD_TYPE Release CACHE STRING "The build's type")
