# 32-bit little-endian MIPS (Debian mipsel): the routers of OpenWrt's ramips
# family (MediaTek MT7621, MT76x8) and other embedded boxes, many of them on
# musl, where only a static program runs.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CROSS_TRIPLET mipsel-linux-gnu)
set(QEMU_ARCH mipsel)
set(DEB_HOST_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
