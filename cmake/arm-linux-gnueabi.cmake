# 32-bit ARM with soft-float calls (Debian armel, ARMv5TE): the ARMv6
# boards, the Raspberry Pi 1, Zero and Zero W, which armhf's ARMv7 code
# does not run on, and older NAS boxes. The cases run on the Pi Zero's
# own CPU, the ARM1176 (ARMv6), which qemu-user would otherwise not pick.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_TRIPLET arm-linux-gnueabi)
set(QEMU_ARCH arm)
set(QEMU_CPU arm1176)
set(DEB_HOST_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
