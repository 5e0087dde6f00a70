# Shared by the musl toolchain files, which set MUSL_TRIPLET (the folders
# of Debian's musl-dev for the target), MUSL_ROOT where that musl-dev is
# unpacked rather than installed (with MUSL_REMEDY, how to get it), and,
# for this machine's CPU, KERNEL_ASM (the folder of the kernel's asm/
# headers); a board's first includes linux-gnu-cross.cmake for its gcc and
# emulator.
#
# gcc compiles against musl's headers and the kernel's alone: no glibc
# header, and none of C++'s library, whose headers assume glibc. It links
# musl's start-up code (-B is searched first for it) and libc.a.
include(${CMAKE_CURRENT_LIST_DIR}/musl-build.cmake)
# Without its compiler, the board's musl is not looked at: CMakeLists.txt
# names the compiler.
if(TOOLCHAIN_MISSING)
  return()
endif()
set(MUSL_INCLUDE ${MUSL_ROOT}/usr/include/${MUSL_TRIPLET})
set(MUSL_LIB ${MUSL_ROOT}/usr/lib/${MUSL_TRIPLET})
# A board's musl-dev comes by multiarch, which apt knows only once told.
if(NOT MUSL_REMEDY AND DEB_HOST_ARCH)
  string(CONCAT MUSL_REMEDY "as root, dpkg --add-architecture ${DEB_HOST_ARCH}, apt-get update "
         "and apt-get install musl-dev:${DEB_HOST_ARCH}")
elseif(NOT MUSL_REMEDY)
  set(MUSL_REMEDY "as root, apt-get install musl-dev")
endif()
if(NOT EXISTS ${MUSL_LIB}/libc.a)
  # Said by CMakeLists.txt after project(): an error here would be
  # followed by CMake's own, misleading one of a missing build program.
  # The flags below are cached at the first configure, so it starts again.
  string(CONCAT TOOLCHAIN_MISSING "No musl for ${MUSL_TRIPLET} in ${MUSL_LIB}: ${MUSL_REMEDY}; "
         "then configure again with 'cmake --fresh', or in a new build folder")
  return()
endif()

# The kernel's headers (linux/, asm/, asm-generic/) sit among glibc's in
# Debian's linux-libc-dev; a folder of links to them alone puts them on
# the path, as Alpine's linux-headers does.
if(CROSS_ROOT)
  set(kernel_include ${CROSS_ROOT}/include)
  set(KERNEL_ASM ${CROSS_ROOT}/include/asm)
else()
  set(kernel_include /usr/include)
endif()
set(KERNEL_HEADERS ${CMAKE_BINARY_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${KERNEL_HEADERS})
foreach(folder ${kernel_include}/linux ${kernel_include}/asm-generic ${KERNEL_ASM})
  get_filename_component(name ${folder} NAME)
  if(NOT EXISTS ${folder}/)
    message(FATAL_ERROR "No kernel headers in ${folder}: install Debian's linux-libc-dev for it")
  endif()
  file(CREATE_LINK ${folder} ${KERNEL_HEADERS}/${name} SYMBOLIC)
endforeach()

# gcc's own headers (stddef.h, stdarg.h...), which -nostdinc drops too.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include OUTPUT_VARIABLE gcc_include
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(CONCAT musl_flags "-nostdinc -isystem ${MUSL_INCLUDE} -isystem ${KERNEL_HEADERS} "
       "-isystem ${gcc_include} -B${MUSL_LIB}/ -L${MUSL_LIB}")
set(CMAKE_C_FLAGS_INIT "${musl_flags}")
set(CMAKE_CXX_FLAGS_INIT "${musl_flags}")
# A router's flash counts: ld leaves out what nothing reaches, and on MIPS
# the procedure descriptors (.pdr) that no debugger of today reads.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")
