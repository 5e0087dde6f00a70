# 32-bit ARM with hard float (Debian armhf): older Raspberry Pis and
# industrial controllers. The cases run on the oldest of their CPUs, the
# Pi 2's Cortex-A7, which qemu-user would otherwise not pick.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_TRIPLET arm-linux-gnueabihf)
set(QEMU_ARCH arm)
set(QEMU_CPU cortex-a7)
set(DEB_HOST_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
