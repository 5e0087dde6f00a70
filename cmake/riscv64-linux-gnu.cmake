# 64-bit RISC-V (Debian riscv64): the new single-board computers.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CROSS_TRIPLET riscv64-linux-gnu)
set(QEMU_ARCH riscv64)
set(DEB_HOST_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
