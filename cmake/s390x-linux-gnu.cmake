# 64-bit big-endian IBM Z (Debian s390x): proves that nothing depends on
# byte order or word size.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CROSS_TRIPLET s390x-linux-gnu)
set(QEMU_ARCH s390x)
set(DEB_HOST_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
