# Network ports of the POSIX backend against a scripted serial device
# server on 127.0.0.1.
if(WIN32 OR NOT TARGET pelcor_pty_support)
  return()
endif()

add_executable(pelcor_net_port_tests
  ${CMAKE_CURRENT_LIST_DIR}/net_port_test.cpp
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
