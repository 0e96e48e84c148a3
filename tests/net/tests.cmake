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
