# Installation and packages.
#
#   cmake --install <build> [--prefix DIR]   bin/scxbatch, share/man/man1/scxbatch.1.gz,
#                                            share/doc/scxbatch/copyright
#   cpack -G DEB   (in a Linux build)        <build>/scxbatch_<version>-1_<arch>.deb
#   cpack -G ZIP   (in a Windows build)      <build>/scxbatch-<version>-windows-x64.zip holding
#                                            scxbatch.exe, README.txt and LICENSE.txt
#
# scripts/package.sh builds both.

include(GNUInstallDirs)

set(SCX_MAINTAINER "The scxbatch authors <maintainers@scxbatch.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

if(WIN32)
  # The release zip: everything side by side in one folder, text files with
  # the line ends that Notepad and the command prompt expect.
  install(TARGETS scxbatch RUNTIME DESTINATION .)
  configure_file(${PROJECT_SOURCE_DIR}/docs/README-windows.txt.in
                 ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
else()
  install(TARGETS scxbatch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Manual pages are installed compressed, as Debian keeps them.
  find_program(SCX_GZIP gzip REQUIRED)
  set(SCX_MANPAGE ${PROJECT_BINARY_DIR}/scxbatch.1.gz)
  add_custom_command(
    OUTPUT ${SCX_MANPAGE}
    COMMAND ${SCX_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/docs/scxbatch.1 > ${SCX_MANPAGE}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/scxbatch.1
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${SCX_MANPAGE})
  install(FILES ${SCX_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
endif()

set(CPACK_PACKAGE_NAME scxbatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The scxbatch authors")
set(CPACK_PACKAGE_CONTACT "${SCX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch chores over many single-crystal X-ray diffraction datasets")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "scxbatch works on a top directory holding one sub-directory per dataset,"
  "each integrated by CrysAlis with its CIF under struct/tmp/. It tabulates"
  "unit cells, their uncertainties, volumes and merging R factors (cell),"
  "pulls one line out of every CIF (line), refines every dataset in sequence"
  "with SHELXL, chaining each result into the next (shelx), and writes the"
  "CrysAlis macro that runs PROFFIT on every experiment (proffit)."
  "SHELXL and CrysAlis are not part of this package.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME scxbatch-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SCX_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: from the shared libraries the binary actually links (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS man-db)
endif()

include(CPack)
