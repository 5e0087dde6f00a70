# 32-bit little-endian MIPS on musl: OpenWrt's ramips routers.
include(${CMAKE_CURRENT_LIST_DIR}/mipsel-linux-gnu.cmake)
set(MUSL_TRIPLET mipsel-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
