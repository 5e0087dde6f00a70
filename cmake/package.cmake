# The Debian package: `cmake --build <dir> --target package` writes
# serial-record_<version>_<arch>.deb into the build folder, holding what
# `cmake --install` puts under /usr, with the binaries stripped. A static
# build, meant to be copied to a board, writes an archive of the same files
# instead: serial-record-<version>-<arch>-<C library>.tar.gz; a macOS build
# too, serial-record-<version>-darwin-<cpu>.tar.gz.

set(PACKAGE_MAINTAINER "serial-record developers <maintainers@serial-record.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# What Debian asks of every package besides the programs and their pages:
# the licence and the changelog, in the package's own doc folder.
set(PACKAGE_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
file(WRITE ${PACKAGE_DOC_BUILD_DIR}/copyright
     "serial-record: one record across a serial link, the sender and receiver programs.\n\n"
     "${license}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-changelog ${PACKAGE_DOC_BUILD_DIR}/changelog
               COPYONLY)
gzip_file(${PACKAGE_DOC_BUILD_DIR}/changelog changelog_gz)
add_custom_target(package_docs ALL DEPENDS ${changelog_gz})
install(FILES ${PACKAGE_DOC_BUILD_DIR}/copyright ${changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/serial-record)

# The target's Debian architecture: CPack asks dpkg, which answers for
# this machine; the cross toolchain files name the target's.
if(CMAKE_CROSSCOMPILING)
  if(NOT DEB_HOST_ARCH)
    message(FATAL_ERROR "A cross build needs DEB_HOST_ARCH (as the toolchain files in cmake/ set it)")
  endif()
  set(PACKAGE_ARCH ${DEB_HOST_ARCH})
elseif(APPLE)
  # A Mac has no dpkg: its CPU in dpkg's words, as the macOS toolchain
  # files name it (darwin-arm64, darwin-amd64).
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(PACKAGE_ARCH darwin-amd64)
  else()
    set(PACKAGE_ARCH darwin-${CMAKE_SYSTEM_PROCESSOR})
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE PACKAGE_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_PACKAGE_NAME serial-record)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prove a serial link end to end with one 17-byte record")
# Lines as the control file shows them, under 80 columns; an empty line
# starts a paragraph.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Two small console programs carry one fixed-size record across a serial\n"
       "link. sender opens its port, writes one 17-byte record of three\n"
       "fixed-width text fields in three writes and reports each step; receiver\n"
       "opens the other port, collects the 17 bytes however the reads split them\n"
       "and prints the three fields.\n"
       "\n"
       "Run them on two ports joined by a null-modem cable, or by a virtual one,\n"
       "to see that the link carries bytes intact. The ports are chosen when the\n"
       "programs are built: sender writes to ${SENDER_DEVICE}, receiver reads\n"
       "from ${RECEIVER_DEVICE}.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PACKAGE_ARCH})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(APPLE)
  # macOS has no dpkg: an archive, named for the CPU. Its programs go in as
  # zig's linker signed them, for a strip would break an arm64 signature.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_STRIP_FILES OFF)
  set(ARCHIVE_NAME serial-record-${PROJECT_VERSION}-${PACKAGE_ARCH})
  set(CPACK_PACKAGE_FILE_NAME ${ARCHIVE_NAME})
elseif(STATIC)
  # lintian counts a static program in a package as an error: the archive
  # unpacks anywhere, its folder named for the CPU and the C library.
  set(CPACK_GENERATOR TGZ)
  set(ARCHIVE_NAME serial-record-${PROJECT_VERSION}-${PACKAGE_ARCH}-${C_LIBRARY})
  set(CPACK_PACKAGE_FILE_NAME ${ARCHIVE_NAME})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # The Depends field is read off the built programs when the package is made.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package_depends.cmake.in
                 ${PROJECT_BINARY_DIR}/package_depends.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package_depends.cmake)
endif()
include(CPack)
