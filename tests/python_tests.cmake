# The Python client (python/pelcor.py) through libpelcor.so against
# `pelcor sim`. Linux only, like the command's tests whose helpers it uses.
if(WIN32 OR NOT TARGET pelcor_cli OR NOT PELCOR_PYTHON3)
  return()
endif()
add_test(NAME Cli.PythonClient
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/python_client_test.py
          $<TARGET_FILE:pelcor_cli> $<TARGET_FILE:pelcor>)
set_tests_properties(Cli.PythonClient PROPERTIES TIMEOUT 120)
