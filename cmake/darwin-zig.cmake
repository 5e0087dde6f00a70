# Shared by the macOS toolchain files, which set ZIG_TARGET (zig's name of
# the CPU and the oldest macOS), CMAKE_SYSTEM_PROCESSOR and DEB_CPU (dpkg's
# name of the CPU) first. zig's clang ships Apple's headers and
# libSystem's stubs, so Mach-O programs build here without a Mac; nothing
# here runs them.
set(CMAKE_SYSTEM_NAME Darwin)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
if(NOT EXISTS ${ZIG})
  message(FATAL_ERROR "No zig at ${ZIG}: ${ZIG_REMEDY}, then configure again")
endif()
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++ ${ZIG})
set(CMAKE_CXX_COMPILER_TARGET ${ZIG_TARGET})
# zig's clang traps undefined behaviour where no -O is given (CMake's
# checks, a debug build), and its check of calls through a function
# pointer needs the C++ runtime's type information, which is not linked.
set(CMAKE_CXX_FLAGS_INIT -fno-sanitize=function)
# dpkg's name of the system, which names the package target's file.
set(DEB_HOST_ARCH darwin-${DEB_CPU})
