# 32-bit ARM with hard float on musl: OpenWrt's ipq40xx and mvebu
# routers, Alpine's older boards.
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabihf.cmake)
set(MUSL_TRIPLET arm-linux-musleabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
