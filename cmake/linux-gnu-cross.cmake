# Shared by the cross toolchain files, which set CROSS_TRIPLET (the GNU
# triplet of Debian's cross compiler), QEMU_ARCH and DEB_HOST_ARCH first,
# and QEMU_CPU as cmake/qemu-user.cmake takes it.
# Headers and libraries come from the cross compiler's root; what is built
# runs here under qemu-user, with that root as its library root.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CROSS_CXX ${CROSS_TRIPLET}-g++)
if(CROSS_CXX)
  set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/toolchain-missing.cmake)
  string(CONCAT TOOLCHAIN_MISSING "No ${CROSS_TRIPLET}-g++ in the PATH: as root, apt-get install "
         "g++-${CROSS_TRIPLET}; then configure again with 'cmake --fresh', or in a new build folder")
endif()
set(CROSS_ROOT /usr/${CROSS_TRIPLET})
# The package strips with the target's strip, whatever an earlier
# configure of this folder cached.
find_program(CROSS_STRIP ${CROSS_TRIPLET}-strip)
set(CMAKE_STRIP ${CROSS_STRIP} CACHE FILEPATH "The target's strip" FORCE)

set(CMAKE_FIND_ROOT_PATH ${CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QEMU_LIBRARY_ROOT ${CROSS_ROOT})
include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
