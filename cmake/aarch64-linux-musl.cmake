# 64-bit ARM on musl: OpenWrt's newer routers (armsr, mediatek filogic),
# Alpine's boards.
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
set(MUSL_TRIPLET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
