# 32-bit little-endian MIPS on musl, soft float: OpenWrt's ramips routers
# (MediaTek MT7621's 1004Kc, MT7620's and MT76x8's 24KEc).
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(ZIG_TARGET mipsel-linux-musl)
set(BINUTILS_TRIPLET mipsel-linux-gnu)
set(QEMU_ARCH mipsel)
set(DEB_HOST_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl-zig.cmake)
