# 32-bit ARM with hard float (Debian armhf): older Raspberry Pis and
# industrial controllers.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_TRIPLET arm-linux-gnueabihf)
set(QEMU_ARCH arm)
set(DEB_HOST_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
