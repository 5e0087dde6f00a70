# 32-bit big-endian MIPS on musl: OpenWrt's ath79 routers. Debian has no
# musl-dev for it: scripts/lib/musl_mips.sh builds Debian's own source
# package with the cross compiler into MUSL_ROOT.
include(${CMAKE_CURRENT_LIST_DIR}/mips-linux-gnu.cmake)
set(MUSL_TRIPLET mips-linux-musl)
if(NOT MUSL_ROOT)
  set(MUSL_ROOT ${CMAKE_CURRENT_LIST_DIR}/../build/musl-mips/root)
endif()
set(MUSL_REMEDY "build it with scripts/lib/musl_mips.sh build/musl-mips")
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
