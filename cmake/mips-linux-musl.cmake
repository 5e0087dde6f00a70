# 32-bit big-endian MIPS on musl, soft float: OpenWrt's ath79 routers
# (Atheros and Qualcomm Atheros SoCs, their 24Kc and 74Kc).
set(CMAKE_SYSTEM_PROCESSOR mips)
set(ZIG_TARGET mips-linux-musl)
set(BINUTILS_TRIPLET mips-linux-gnu)
set(QEMU_ARCH mips)
set(DEB_HOST_ARCH mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl-zig.cmake)
