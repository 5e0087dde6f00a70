# 32-bit big-endian MIPS (Debian mips): the routers of OpenWrt's ath79
# family (Atheros and Qualcomm Atheros SoCs), many of them on musl, where
# only a static program runs.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CROSS_TRIPLET mips-linux-gnu)
set(QEMU_ARCH mips)
set(DEB_HOST_ARCH mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
