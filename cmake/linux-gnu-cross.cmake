# Shared by the cross toolchain files, which set CROSS_TRIPLET (the GNU
# triplet of Debian's cross compiler), QEMU_ARCH and DEB_HOST_ARCH first.
# Headers and libraries come from the cross compiler's root; what is built
# runs here under qemu-user, with that root as its library root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CROSS_ROOT /usr/${CROSS_TRIPLET})

set(CMAKE_FIND_ROOT_PATH ${CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# By its full path, for the tests start it without a search of PATH. A
# build without qemu-user still configures: only running what it built fails.
find_program(QEMU_USER qemu-${QEMU_ARCH})
if(NOT QEMU_USER)
  set(QEMU_USER qemu-${QEMU_ARCH})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_USER} -L ${CROSS_ROOT})
