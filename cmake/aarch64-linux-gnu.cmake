# 64-bit ARM (Debian arm64): Raspberry Pi 3 and later, most ARM boards.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLET aarch64-linux-gnu)
set(QEMU_ARCH aarch64)
set(DEB_HOST_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
