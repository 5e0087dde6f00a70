# 32-bit x86 (Debian i386): industrial PCs and thin clients that still have
# COM ports, often on a 32-bit system.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CROSS_TRIPLET i686-linux-gnu)
set(QEMU_ARCH i386)
set(DEB_HOST_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
