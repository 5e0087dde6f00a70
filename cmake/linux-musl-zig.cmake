# Shared by the routers' toolchain files, which set CMAKE_SYSTEM_PROCESSOR,
# ZIG_TARGET (zig's name of the CPU and the C library), BINUTILS_TRIPLET
# (the GNU triplet of Debian's binutils for the target), QEMU_ARCH and
# DEB_HOST_ARCH first.
#
# The routers' MIPS cores have no FPU, and OpenWrt's kernels leave the FPU
# emulator out: a hard-float program dies of SIGILL at its first FP
# instruction. Debian's musl-dev:mipsel and the cross compilers' libgcc
# are hard float, so zig's clang builds the programs, and zig builds musl
# and its compiler runtime from source for the routers' CPU, soft float,
# once into its cache (docs/musl.md).
set(CMAKE_SYSTEM_NAME Linux)
include(${CMAKE_CURRENT_LIST_DIR}/musl-build.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
set(no_tool_remedy "then configure again with 'cmake --fresh', or in a new build folder")
find_program(BINUTILS_STRIP ${BINUTILS_TRIPLET}-strip)
find_program(BINUTILS_READELF ${BINUTILS_TRIPLET}-readelf)
if(NOT EXISTS ${ZIG})
  set(TOOLCHAIN_MISSING "No zig at ${ZIG}: ${ZIG_REMEDY}; ${no_tool_remedy}")
elseif(NOT BINUTILS_STRIP OR NOT BINUTILS_READELF)
  string(CONCAT TOOLCHAIN_MISSING "No ${BINUTILS_TRIPLET}-strip or -readelf in the PATH: as root, "
         "apt-get install binutils-${BINUTILS_TRIPLET}; ${no_tool_remedy}")
endif()
if(TOOLCHAIN_MISSING)
  include(${CMAKE_CURRENT_LIST_DIR}/toolchain-missing.cmake)
  return()
endif()
# The CPU is part of the compiler, not of CMAKE_CXX_FLAGS, which a flag
# given on the command line would replace with a hard-float build.
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++ ${ZIG} -mcpu=mips32r2+soft_float)
set(CMAKE_CXX_COMPILER_TARGET ${ZIG_TARGET})
set(CMAKE_STRIP ${BINUTILS_STRIP} CACHE FILEPATH "The target's strip" FORCE)
set(CMAKE_READELF ${BINUTILS_READELF} CACHE FILEPATH "The target's readelf" FORCE)
# Nothing of this machine's: zig brings musl's headers and the kernel's.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_BINARY_DIR}/no-root)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# As linux-musl.cmake: ld leaves out what nothing reaches. zig's linker
# writes a build ID only when asked.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections -Wl,--build-id")
# On the routers' own CPU: the 24Kc, which has no FPU.
set(QEMU_CPU 24Kc)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
