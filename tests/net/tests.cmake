# Network ports of the POSIX backend against a scripted serial device
# server on 127.0.0.1.
if(WIN32 OR NOT TARGET pelcor_pty_support)
  return()
endif()

add_executable(pelcor_net_port_tests
  ${CMAKE_CURRENT_LIST_DIR}/net_port_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_port_faults_test.cpp
  ${PELCOR_TEST_SUPPORT}/scripted_server.cpp
  $<TARGET_OBJECTS:pelcor_posix_backend>)
target_include_directories(pelcor_net_port_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src ${PELCOR_TEST_SUPPORT})
target_link_libraries(pelcor_net_port_tests PRIVATE pelcor_pty_support
  pelcor_core GTest::gtest_main)
gtest_discover_tests(pelcor_net_port_tests TEST_PREFIX "Net."
  DISCOVERY_TIMEOUT 60)

# `pelcor doctor` and `pelcor scan` on network ports, against scripted
# servers.
find_program(PELCOR_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(PELCOR_PYTHON3 python3)
pelcor_stall_tally(Net)
if(TARGET pelcor_cli AND PELCOR_PYTHON3)
  add_test(NAME Net.Command
    COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/command_network_test.py
            $<TARGET_FILE:pelcor_cli>)
  set_tests_properties(Net.Command PROPERTIES TIMEOUT 120 ${PELCOR_TALLIED})
endif()

# The library through two serial device servers that others wrote, ser2net
# and pyserial's RFC 2217 server example, with `pelcor sim` on their line:
# every export end to end, and each timed against the pseudo-terminal
# itself. Skipped (77) only where the server is not installed. The library
# loads into Debian's python3, which a sanitized library cannot load into, so
# these are checked in the plain build alone.
find_program(PELCOR_NET_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(PELCOR_NET_PYTHON3 AND TARGET pelcor_cli AND TARGET pelcor_simline
   AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  pelcor_stall_tally(Net.RealServers)
  foreach(_server IN ITEMS Ser2net Pyserial)
    string(TOLOWER ${_server} _name)
    add_test(NAME Net.RealServers.${_server}
      COMMAND ${PELCOR_NET_PYTHON3}
              ${CMAKE_CURRENT_LIST_DIR}/real_servers_test.py
              $<TARGET_FILE:pelcor_cli> $<TARGET_FILE:pelcor> ${_name})
    set_tests_properties(Net.RealServers.${_server} PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT 300 ${PELCOR_TALLIED} ${PELCOR_LINE_PRELOAD})
  endforeach()
endif()
