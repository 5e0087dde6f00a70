# x86-64 on musl (Alpine, OpenWrt's x86 targets), with this machine's gcc.
set(MUSL_TRIPLET x86_64-linux-musl)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(KERNEL_ASM /usr/include/x86_64-linux-gnu/asm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
