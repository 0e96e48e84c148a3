# libpelcor.so on Linux: the serial backend over pseudo-terminals, the
# library through its exports against the simulated device, its refused
# results, the shared library's symbol table, and an install that a host
# builds against.
if(WIN32 OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT TARGET pelcor)
  return()
endif()

# What the pseudo-terminal suites share: a bare terminal pair, the line speed
# as the kernel keeps it, clocks, and the stall watch (whose object, with its
# excused count, is linked into the suites that judge timing).
add_library(pelcor_pty_support STATIC
  ${PELCOR_TEST_SUPPORT}/pty_support.cpp
  ${PELCOR_TEST_SUPPORT}/pty_termios2.cpp
  ${PELCOR_TEST_SUPPORT}/stall_watch.cpp)
target_include_directories(pelcor_pty_support PUBLIC ${PELCOR_TEST_SUPPORT})
target_link_libraries(pelcor_pty_support PUBLIC GTest::gtest)

# The backend's own calls, linked straight in (the shared library hides them).
add_executable(pelcor_pty_backend_tests
  ${CMAKE_CURRENT_LIST_DIR}/pty_backend_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tty_speeds_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_open_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_waits_test.cpp
  $<TARGET_OBJECTS:pelcor_posix_backend>)
target_include_directories(pelcor_pty_backend_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src ${PELCOR_TEST_SUPPORT})
target_link_libraries(pelcor_pty_backend_tests PRIVATE pelcor_pty_support
  pelcor_core GTest::gtest_main)
pelcor_stall_tally(Pty.Backend)
gtest_discover_tests(pelcor_pty_backend_tests TEST_PREFIX "Pty."
  DISCOVERY_TIMEOUT 60 PROPERTIES ${PELCOR_TALLIED})

# The backend against faults that a pseudo-terminal never shows: its
# system calls pass through syscall_seam.cpp, which fails or answers them
# on cue. The wrap options reach only this binary.
set(PELCOR_SEAM_CALLS ioctl read write poll ppoll tcflush close nanosleep
    timerfd_settime)
list(TRANSFORM PELCOR_SEAM_CALLS PREPEND "-Wl,--wrap=")
add_executable(pelcor_pty_backend_fault_tests
  ${CMAKE_CURRENT_LIST_DIR}/backend_faults_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_uart_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/syscall_seam.cpp
  $<TARGET_OBJECTS:pelcor_posix_backend>)
target_include_directories(pelcor_pty_backend_fault_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src ${PELCOR_TEST_SUPPORT})
target_link_libraries(pelcor_pty_backend_fault_tests PRIVATE
  pelcor_pty_support pelcor_core GTest::gtest_main)
target_link_options(pelcor_pty_backend_fault_tests PRIVATE
  ${PELCOR_SEAM_CALLS})
gtest_discover_tests(pelcor_pty_backend_fault_tests TEST_PREFIX "Pty."
  DISCOVERY_TIMEOUT 60)

# The shipped library, as a host loads it.
add_executable(pelcor_pty_library_tests
  ${CMAKE_CURRENT_LIST_DIR}/pty_library_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp)
target_include_directories(pelcor_pty_library_tests PRIVATE ${PELCOR_TEST_SUPPORT})
target_link_libraries(pelcor_pty_library_tests PRIVATE pelcor_pty_support
  pelcor pelcor_sim GTest::gtest_main)
pelcor_stall_tally(Pty.Library)
gtest_discover_tests(pelcor_pty_library_tests TEST_PREFIX "Pty."
  DISCOVERY_TIMEOUT 60 PROPERTIES ${PELCOR_TALLIED} ${PELCOR_LINE_PRELOAD})

# Every export at each of the device's speeds over the simulated line, with
# the line library preloaded.
if(TARGET pelcor_simline)
  add_executable(pelcor_line_rate_tests
    ${CMAKE_CURRENT_LIST_DIR}/line_rate_test.cpp)
  target_include_directories(pelcor_line_rate_tests PRIVATE
    ${PELCOR_TEST_SUPPORT})
  target_link_libraries(pelcor_line_rate_tests PRIVATE pelcor_pty_support
    pelcor pelcor_sim GTest::gtest_main ${CMAKE_DL_LIBS})
  add_dependencies(pelcor_line_rate_tests pelcor_simline)
  pelcor_stall_tally(Pty.LineRate)
  gtest_discover_tests(pelcor_line_rate_tests TEST_PREFIX "Pty."
    DISCOVERY_TIMEOUT 60 PROPERTIES ${PELCOR_TALLIED} ${PELCOR_LINE_PRELOAD})
endif()

# The exported functions' refused results, as a host that broke the calling
# order sees them. Refusals answer at once and need no device, so these are
# not among the real-time suites (hence not "Pty.").
add_executable(pelcor_library_refusal_tests
  ${CMAKE_CURRENT_LIST_DIR}/library_refusal_test.cpp)
target_include_directories(pelcor_library_refusal_tests PRIVATE
  ${PELCOR_TEST_SUPPORT})
target_link_libraries(pelcor_library_refusal_tests PRIVATE pelcor_pty_support
  pelcor GTest::gtest_main)
gtest_discover_tests(pelcor_library_refusal_tests TEST_PREFIX "Lib."
  DISCOVERY_TIMEOUT 60)

# Exactly the fourteen names of the tests' own list, and nothing else.
add_test(NAME Pty.SharedLibraryExportsExactlyTheFourteen
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:pelcor>
          -DEXPORT_LIST=${PELCOR_TEST_SUPPORT}/export_list.h
          -P ${CMAKE_CURRENT_LIST_DIR}/export_symbols.cmake)

# `cmake --install` into a scratch prefix, then a host program built against
# it with find_package(Pelcor) and with pkg-config.
add_test(NAME Pty.InstallServesCMakeAndPkgConfigHosts
  COMMAND ${CMAKE_COMMAND}
          -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-check
          -DCONSUMER_DIR=${CMAKE_CURRENT_LIST_DIR}/posix_install_consumer
          -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
          -DGENERATOR=${CMAKE_GENERATOR}
          -DC_COMPILER=${CMAKE_C_COMPILER}
          -P ${CMAKE_CURRENT_LIST_DIR}/posix_install_check.cmake)
