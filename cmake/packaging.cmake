# Installation and packages.
#
#   cmake --install <build> [--prefix DIR]   bin/scxbatch, bin/scxseries (a launcher of the
#                                            Python package share/scxbatch/scxseries/),
#                                            share/man/man1/scxbatch.1.gz and scxseries.1.gz,
#                                            share/doc/scxbatch/copyright
#   cpack -G DEB   (in a Linux build)        <build>/scxbatch_<version>-1_<arch>.deb
#   cpack -G ZIP   (in a Windows build)      <build>/scxbatch-<version>-windows-x64.zip holding
#                                            scxbatch.exe, the folder scxseries\ with the Python
#                                            package, scxseries.cmd, README.txt and LICENSE.txt
#
# scripts/package.sh builds both.

include(GNUInstallDirs)

set(SCX_MAINTAINER "The scxbatch authors <maintainers@scxbatch.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

# The installed scxseries takes its version from here; in the source tree
# it reads the project line above itself.
set(SCX_VERSION_PY ${PROJECT_BINARY_DIR}/scxseries_version/_version.py)
file(WRITE ${SCX_VERSION_PY} "VERSION = \"${PROJECT_VERSION}\"\n")

if(WIN32)
  # The release zip: everything side by side in one folder, text files with
  # the line ends that Notepad and the command prompt expect.
  install(TARGETS scxbatch RUNTIME DESTINATION .)
  configure_file(${PROJECT_SOURCE_DIR}/docs/README-windows.txt.in
                 ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  # The Python companion as it runs in the source tree: `py scxseries ...`
  # in this folder, or scxseries.cmd from anywhere.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/scxseries DESTINATION .
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  install(FILES ${SCX_VERSION_PY} DESTINATION scxseries)
  file(WRITE ${PROJECT_BINARY_DIR}/scxseries.cmd "@py -3 \"%~dp0scxseries\" %*\r\n")
  install(FILES ${PROJECT_BINARY_DIR}/scxseries.cmd DESTINATION .)
else()
  install(TARGETS scxbatch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The Python companion: the package in share/scxbatch/, started by a
  # launcher in bin/ that finds it by the relative path between the two, so
  # that any --prefix works.
  set(SCX_PYTHON_DIR ${CMAKE_INSTALL_DATADIR}/scxbatch)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/scxseries DESTINATION ${SCX_PYTHON_DIR}
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  install(FILES ${SCX_VERSION_PY} DESTINATION ${SCX_PYTHON_DIR}/scxseries)
  file(RELATIVE_PATH SCX_PYTHON_DIR_FROM_BIN /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${SCX_PYTHON_DIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/scxseries.in ${PROJECT_BINARY_DIR}/scxseries @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/scxseries DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Manual pages are installed compressed, as Debian keeps them.
  find_program(SCX_GZIP gzip REQUIRED)
  set(SCX_MANPAGES)
  foreach(page scxbatch scxseries)
    set(gz ${PROJECT_BINARY_DIR}/${page}.1.gz)
    add_custom_command(
      OUTPUT ${gz}
      COMMAND ${SCX_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/docs/${page}.1 > ${gz}
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page}.1
      VERBATIM)
    list(APPEND SCX_MANPAGES ${gz})
  endforeach()
  add_custom_target(manpage ALL DEPENDS ${SCX_MANPAGES})
  install(FILES ${SCX_MANPAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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
  "Its companion scxseries analyses a series afterwards: it plots the cells"
  "and fits their change (plot) and tabulates SHELXL's summary of every"
  "refinement (refinements)."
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
  # Depends: from the shared libraries the binary actually links (dpkg-shlibdeps),
  # after what scxseries imports.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "python3, python3-numpy, python3-scipy, python3-matplotlib, python3-gemmi")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS man-db)
endif()

include(CPack)
