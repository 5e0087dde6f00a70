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
set(C_LIBRARY musl)
set(MUSL_INCLUDE ${MUSL_ROOT}/usr/include/${MUSL_TRIPLET})
set(MUSL_LIB ${MUSL_ROOT}/usr/lib/${MUSL_TRIPLET})
if(NOT MUSL_REMEDY)
  set(MUSL_REMEDY "install Debian's musl-dev for it")
endif()
if(NOT EXISTS ${MUSL_LIB}/libc.a)
  message(FATAL_ERROR "No musl for ${MUSL_TRIPLET} in ${MUSL_LIB}: ${MUSL_REMEDY}")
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
