# The simulated device's own suites:
#  - Sim.*: its model, the wire into it, and the device as the far end of the
#    scripted port, on the virtual clock (everywhere, Windows too);
#  - Sim.Pty.*: the device on a pseudo-terminal, in real time (Linux);
#  - Sim.Rfc2217.*: the device behind its RFC 2217 server, in real time;
#  - Pty.SimLine.*: the simulated line's library, preloaded into the test as
#    into a host, in real time (Linux).

add_executable(pelcor_sim_tests
  ${CMAKE_CURRENT_LIST_DIR}/counter_device_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/far_end_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire_in_test.cpp
)
target_include_directories(pelcor_sim_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src ${PELCOR_TEST_SUPPORT})
target_link_libraries(pelcor_sim_tests PRIVATE pelcor_clock_support
  pelcor_sim pelcor_core GTest::gtest_main)
gtest_discover_tests(pelcor_sim_tests TEST_PREFIX "Sim." DISCOVERY_TIMEOUT 60)

# The real-time suites need pty/'s pseudo-terminal support.
if(NOT TARGET pelcor_pty_support)
  return()
endif()

# The simulated device on a pseudo-terminal.
add_executable(pelcor_sim_pty_tests
  ${CMAKE_CURRENT_LIST_DIR}/pty_device_test.cpp)
target_include_directories(pelcor_sim_pty_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src ${PELCOR_TEST_SUPPORT})
target_link_libraries(pelcor_sim_pty_tests PRIVATE pelcor_pty_support
  pelcor_sim GTest::gtest_main)
gtest_discover_tests(pelcor_sim_pty_tests TEST_PREFIX "Sim.Pty."
  DISCOVERY_TIMEOUT 60)

# The simulated device behind its RFC 2217 serial device server, through a
# raw TCP client on the loopback.
add_executable(pelcor_sim_rfc2217_tests
  ${CMAKE_CURRENT_LIST_DIR}/rfc2217_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rfc2217_device_test.cpp)
target_link_libraries(pelcor_sim_rfc2217_tests PRIVATE pelcor_sim
  GTest::gtest_main)
gtest_discover_tests(pelcor_sim_rfc2217_tests TEST_PREFIX "Sim.Rfc2217."
  DISCOVERY_TIMEOUT 60)

# The simulated line's library, preloaded into the test as into a host; the
# test plays the device. With the 32-bit library and qemu-i386, a 32-bit
# host (host_preload_probe32.c) shares a line with it too.
if(TARGET pelcor_simline)
  add_executable(pelcor_host_preload_tests
    ${CMAKE_CURRENT_LIST_DIR}/host_preload_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_preload_termios.cpp)
  target_include_directories(pelcor_host_preload_tests PRIVATE
    ${PELCOR_TEST_SUPPORT} ${PROJECT_SOURCE_DIR})
  target_link_libraries(pelcor_host_preload_tests PRIVATE pelcor_pty_support
    GTest::gtest_main ${CMAKE_DL_LIBS})
  add_dependencies(pelcor_host_preload_tests pelcor_simline)

  # The 32-bit host's check skips itself where these are empty.
  set(_lib32 "")
  set(_probe32 "")
  set(_qemu "")
  find_program(PELCOR_QEMU_I386 qemu-i386)
  if(PELCOR_SIMLINE32_LIBRARY AND PELCOR_QEMU_I386)
    set(_lib32 ${PELCOR_SIMLINE32_LIBRARY})
    set(_qemu ${PELCOR_QEMU_I386})
    set(_probe32 ${CMAKE_CURRENT_BINARY_DIR}/host_preload_probe32)
    add_custom_command(OUTPUT ${_probe32}
      COMMAND ${CMAKE_C_COMPILER} -m32 -std=c11 -O2 -Wall -Wextra -Werror
              -I${PROJECT_SOURCE_DIR} -o ${_probe32}
              ${CMAKE_CURRENT_LIST_DIR}/host_preload_probe32.c
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/host_preload_probe32.c
              ${PROJECT_SOURCE_DIR}/sim/line/line_state.h
      COMMENT "Building the 32-bit line host for the tests"
      VERBATIM)
    add_custom_target(pelcor_host_preload_probe32 ALL DEPENDS ${_probe32})
    add_dependencies(pelcor_host_preload_tests pelcor_host_preload_probe32
      pelcor_simline32)
  endif()
  target_compile_definitions(pelcor_host_preload_tests PRIVATE
    PELCOR_TEST_SIMLINE32="${_lib32}"
    PELCOR_TEST_PROBE32="${_probe32}"
    PELCOR_TEST_QEMU_I386="${_qemu}")

  gtest_discover_tests(pelcor_host_preload_tests TEST_PREFIX "Pty.SimLine."
    DISCOVERY_TIMEOUT 60 PROPERTIES ${PELCOR_LINE_PRELOAD})
endif()
