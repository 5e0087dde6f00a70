# 32-bit x86 (Debian i386): industrial PCs and thin clients that still have
# COM ports, often on a 32-bit system.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CROSS_TRIPLET i686-linux-gnu)
set(QEMU_ARCH i386)
set(DEB_HOST_ARCH i386)
# Under Debian's qemu-i386 (7.2), fork() in a dynamically linked program
# hangs in the child, and the test programs fork to start the programs
# under test: they are linked static. The programs under test are not.
set(CROSS_TESTS_STATIC ON)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
