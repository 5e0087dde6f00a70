# Shared by the toolchain files of the builds that run here under
# qemu-user, which set QEMU_ARCH first, QEMU_CPU (the weakest CPU the
# build is for, which qemu's default CPU is not), and QEMU_LIBRARY_ROOT
# where the programs load their libraries from a root of their own.
# By its full path, for the tests start it without a search of PATH. A
# build without qemu-user still configures: only running what it built fails.
find_program(QEMU_USER qemu-${QEMU_ARCH})
if(NOT QEMU_USER)
  set(QEMU_USER qemu-${QEMU_ARCH})
endif()
set(qemu_options "")
if(QEMU_CPU)
  list(APPEND qemu_options -cpu ${QEMU_CPU})
endif()
if(QEMU_LIBRARY_ROOT)
  list(APPEND qemu_options -L ${QEMU_LIBRARY_ROOT})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_USER} ${qemu_options})
