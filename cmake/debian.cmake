# The Debian package: `cpack -G DEB` (or the `package` target) in a build
# configured with -DCMAKE_INSTALL_PREFIX=/usr makes pelcor_<version>_<arch>.deb
# from what `cmake --install` puts under /usr: libpelcor.so with its SONAME
# link and development link, pelcor.h, the pkg-config and CMake files, the
# pelcor command and its manual page, and the Python package's sources. Beside
# them go what Debian asks of every package (a copyright file and a
# changelog) and the README.
# One package rather than a library, a -dev and a command package: the three
# are small and go together, and a user installs one file.
#
# Only a build for /usr makes it: GNUInstallDirs gives the library folder
# that Debian expects (lib/<multiarch>) only for that prefix, and the paths
# are fixed when the build is configured.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian package: not made by this build (configure with "
                 "-DCMAKE_INSTALL_PREFIX=/usr)")
  return()
endif()
set(PELCOR_DEB_PACKAGE ON)

set(PELCOR_DEB_MAINTAINER "Pelcor developers <pelcor@example.org>" CACHE
    STRING "The Maintainer of the Debian package: Name <address>")
set(PELCOR_DEB_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/pelcor)

# The copyright file as it is; the changelog, gzipped as Debian keeps it, for
# this version. Its date is the configure time, or SOURCE_DATE_EPOCH where a
# reproducible build sets it.
string(TIMESTAMP PELCOR_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_pelcor_changelog ${PROJECT_BINARY_DIR}/debian/changelog)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
  ${_pelcor_changelog} @ONLY)
execute_process(COMMAND gzip -9nf ${_pelcor_changelog}
  RESULT_VARIABLE _pelcor_gzip)
if(NOT _pelcor_gzip EQUAL 0)
  message(FATAL_ERROR "Debian package: gzip failed on ${_pelcor_changelog}")
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
  ${_pelcor_changelog}.gz DESTINATION ${PELCOR_DEB_DOCDIR})
# The README, and the Modbus map and MQTT topics that `pelcor serve --help`
# points to.
install(FILES README.md docs/serve.md DESTINATION ${PELCOR_DEB_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelcor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PELCOR_DEB_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "library and command to drive a position-counter device")
# The long description's lines as they go into the control file, within 80
# columns; an empty line parts two paragraphs.
set(CPACK_PACKAGE_DESCRIPTION "\
Pelcor drives a position-counter device on a serial port, COM1 to COM4: it
reads the count, clears or presets it, loads a compare value, picks the count
multiplier, switches the index input, changes the link speed and watches the
compare output on CTS, through fourteen functions of 32-bit integers that any
host can call.

This package holds libpelcor.so.${PROJECT_VERSION_MAJOR}; pelcor.h, the pkg-config file and the CMake
package, for programs built against it; the pelcor command, which drives a
device from a shell and runs a simulated one; and the Python package's
sources, for pip.")
get_property(_pelcor_serve GLOBAL PROPERTY PELCOR_SERVE_BUILT)
if(_pelcor_serve)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
pelcor serve gives the counts to other machines over Modbus TCP and MQTT.")
endif()

# What lintian holds a package to: the binaries stripped, dependencies on
# the packages that provide the shared libraries they load (dpkg-shlibdeps),
# a shlibs file for programs built against libpelcor.so.N, the trigger that
# refreshes the loader's cache once the library is in, and folders that only
# their owner may write to.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
    OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
