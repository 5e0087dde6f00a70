# 64-bit ARM (Debian arm64): Raspberry Pi 3 and later, most ARM boards.
# The cases run on the oldest of the Pis' CPUs, the Pi 3's and Zero 2 W's
# Cortex-A53 (ARMv8.0), which qemu-user would otherwise not pick.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLET aarch64-linux-gnu)
set(QEMU_ARCH aarch64)
set(QEMU_CPU cortex-a53)
set(DEB_HOST_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
