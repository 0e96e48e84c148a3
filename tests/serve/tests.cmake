# `pelcor serve` with peers that others wrote: Modbus TCP read and written
# with mbpoll and pymodbus, MQTT through a mosquitto broker started here,
# read and written with mosquitto_sub and mosquitto_pub. The simulated
# device with its line is the far end. Linux, where serve is built.
if(WIN32 OR NOT TARGET pelcor_cli)
  return()
endif()

# The gateway between the device thread and the network sides, alone.
add_executable(pelcor_serve_gateway_tests
  ${CMAKE_CURRENT_LIST_DIR}/gateway_test.cpp
  ${PROJECT_SOURCE_DIR}/tools/serve/gateway.cpp)
target_include_directories(pelcor_serve_gateway_tests PRIVATE
  ${PROJECT_SOURCE_DIR})
target_link_libraries(pelcor_serve_gateway_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(pelcor_serve_gateway_tests DISCOVERY_TIMEOUT 60)

get_property(_pelcor_serve_built GLOBAL PROPERTY PELCOR_SERVE_BUILT)
if(NOT _pelcor_serve_built)
  # Built without libmodbus or libmosquitto: the test run does not pass.
  add_test(NAME Serve.NeedsLibmodbusAndLibmosquitto
    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()
find_program(PELCOR_SERVE_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT PELCOR_SERVE_PYTHON3)
  return()
endif()
pelcor_stall_tally(Serve)
foreach(_side IN ITEMS Modbus Mqtt)
  string(TOLOWER ${_side} _name)
  add_test(NAME Serve.${_side}
    COMMAND ${PELCOR_SERVE_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/${_name}_test.py
            $<TARGET_FILE:pelcor_cli>)
  set_tests_properties(Serve.${_side} PROPERTIES
    TIMEOUT 300 ${PELCOR_TALLIED} ${PELCOR_LINE_PRELOAD})
endforeach()
