# 32-bit ARMv5TE on musl (armel): the Raspberry Pi 1, Zero and Zero W, and
# Alpine's and OpenWrt's ARMv6 and older ARM boards.
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabi.cmake)
set(MUSL_TRIPLET arm-linux-musleabi)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
