# The virtual-clock support, built once for every program that runs over the
# scripted port (the scripted-port suites, the simulator's suites, the
# fuzzer): the scripted port, its lines, and the simulated device as a line's
# far end. scripted_port.cpp also answers the serial services that
# pelcor_core calls; every such program makes a ScriptedPort, so the linker
# always takes that object in.
if(NOT TARGET pelcor_clock_support)
  add_library(pelcor_clock_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/scripted_port.cpp
    ${CMAKE_CURRENT_LIST_DIR}/virtual_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/far_end_device.cpp)
  target_include_directories(pelcor_clock_support PUBLIC
    ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pelcor_clock_support PUBLIC pelcor_core pelcor_sim)
endif()
