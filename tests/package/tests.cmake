# The Debian package (cmake/debian.cmake) as a user gets it: made with cpack,
# checked (and by lintian, where it is installed), unpacked into a scratch
# root, and the C example built against that root with pkg-config and with
# find_package(Pelcor), then run against the packaged `pelcor sim`. Test
# names start with "Package."; real time, since the example talks to the
# simulated device. Only where the build makes the package: Linux, for /usr.
if(NOT PELCOR_DEB_PACKAGE OR NOT TARGET pelcor_manpage)
  return()
endif()

pelcor_stall_tally(Package)
add_test(NAME Package.Debian
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/deb_test.py
          ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/package
          ${CMAKE_C_COMPILER} ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND}
          ${CMAKE_GENERATOR})
# cpack, lintian, and two builds of the example.
set_tests_properties(Package.Debian PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED})
