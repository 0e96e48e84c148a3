# The pelcor command as a user runs it: each subcommand against `pelcor sim`,
# its error paths, its command line, the simulator itself and the demo.
# Test names start with "Cli.". Needs pseudo-terminals, so Linux only.
# Also the lists of the exports that the Python client and the benchmark keep
# of their own, against the tests' list; these need neither device nor
# command, and are not timed (so not "Cli.").
if(WIN32 OR NOT TARGET pelcor)
  return()
endif()

# Debian's interpreter; the scripts need nothing beyond its standard library.
find_program(PELCOR_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(PELCOR_PYTHON3 python3)
if(NOT PELCOR_PYTHON3)
  # The build (and the demo) go on; the test run does not pass.
  message(WARNING "the pelcor command's tests need python3 (apt-get install python3)")
  add_test(NAME Cli.NeedsPython3 COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

add_test(NAME Lib.PythonClientExports
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/python_exports_test.py)
add_test(NAME BenchCases.PeersCallTheFourteenExports
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bench_peers_test.py)
# The C# kit's P/Invoke declarations (hosts/csharp/PelcorNative.cs).
add_test(NAME Lib.CSharpDeclarations
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/csharp_test.py
          Declarations)
# The VBA and VB6 module's declarations (hosts/vba/Pelcor.bas), read as text.
add_test(NAME Lib.VbaDeclarations
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/vba_declarations_test.py)

if(NOT TARGET pelcor_cli)
  # Built without the command (no CLI11): the test run does not pass.
  add_test(NAME Cli.NeedsTheCommand COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

pelcor_stall_tally(Cli)
foreach(_group IN ITEMS MainPaths ErrorPaths Arguments Scan Simulator Demo)
  add_test(NAME Cli.${_group}
    COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/command_test.py
            $<TARGET_FILE:pelcor_cli> ${_group})
  set_tests_properties(Cli.${_group} PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED}
    ${PELCOR_LINE_PRELOAD})
endforeach()

# The Python client (python/pelcor/) through libpelcor.so against
# `pelcor sim`.
add_test(NAME Cli.PythonClient
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/python_client_test.py
          $<TARGET_FILE:pelcor_cli> $<TARGET_FILE:pelcor>)
set_tests_properties(Cli.PythonClient PROPERTIES TIMEOUT 120 ${PELCOR_TALLIED}
  ${PELCOR_LINE_PRELOAD})
# The same client as a package that pip installs into a fresh virtual
# environment, offline. Its host is a child process that gets the simulated
# line's library from the simulator's export lines, so this one needs none.
add_test(NAME Cli.PythonPackage
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/python_package_test.py
          $<TARGET_FILE:pelcor_cli> $<TARGET_FILE:pelcor>)
set_tests_properties(Cli.PythonPackage PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED})
# Its wheels, written by python/build_wheels.py from the build's library: the
# pure one and the Linux one that carries libpelcor.so, each installed
# offline into a fresh virtual environment and run against `pelcor sim`.
add_test(NAME Cli.PythonWheels
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/python_wheel_test.py
          $<TARGET_FILE:pelcor_cli> $<TARGET_FILE:pelcor>)
set_tests_properties(Cli.PythonWheels PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED})

# The C# kit (hosts/csharp) under Mono against `pelcor sim`.
add_test(NAME Cli.CSharp
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/csharp_test.py
          $<TARGET_FILE:pelcor_cli> $<TARGET_FILE:pelcor>)
set_tests_properties(Cli.CSharp PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED})

# The first-steps examples (examples/), in C, Python and C#, built and run
# as their README says against `pelcor sim`.
add_test(NAME Cli.Examples
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/examples_test.py
          $<TARGET_FILE:pelcor_cli> $<TARGET_FILE:pelcor> ${CMAKE_C_COMPILER})
set_tests_properties(Cli.Examples PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED})

# `pelcor doctor`: each of its checks in both answers, against `pelcor sim`,
# other paths, processes that hold the port, sysfs trees made for the test
# and, as root, ports that another user may or may not open.
add_test(NAME Cli.Doctor
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/doctor_test.py
          $<TARGET_FILE:pelcor_cli>)
set_tests_properties(Cli.Doctor PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED}
  ${PELCOR_LINE_PRELOAD})

# `pelcor read --watch` in a real terminal (tmux) and piped, and its CSV log.
add_test(NAME Cli.LiveView
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/live_view_test.py
          $<TARGET_FILE:pelcor_cli>)
set_tests_properties(Cli.LiveView PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED}
  ${PELCOR_LINE_PRELOAD})

# A device that goes away (the simulator killed, or stopped) while `read
# --watch` (piped and in tmux, with its CSV log) and `watch-compare` watch
# it.
add_test(NAME Cli.GoneDevice
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/gone_device_test.py
          $<TARGET_FILE:pelcor_cli>)
set_tests_properties(Cli.GoneDevice PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED}
  ${PELCOR_LINE_PRELOAD})

# `pelcor selftest` against a loopback plug on the simulated line (`pelcor
# sim --plug`), one without its RTS-CTS wire, a plain pseudo-terminal and
# the simulated device, which it refuses; and the plug itself.
add_test(NAME Cli.Selftest
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/selftest_test.py
          $<TARGET_FILE:pelcor_cli>)
set_tests_properties(Cli.Selftest PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED}
  ${PELCOR_LINE_PRELOAD})

# A port that another program holds open (a pseudo-terminal's slave kept by
# a second process): every command that opens a port refuses it and sends
# nothing, unless --force; scan skips it and goes on.
add_test(NAME Cli.HeldPort
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/held_port_test.py
          $<TARGET_FILE:pelcor_cli>)
set_tests_properties(Cli.HeldPort PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED}
  ${PELCOR_LINE_PRELOAD})
# `pelcor sim -- COMMAND`, one PELCOR_SIM_LINES for several sims, the line
# of a killed sim, and what the commands, doctor and the C example say of a
# pseudo-terminal without its simulated line. Its hosts get the line from
# the sim, or go without it on purpose: no line library preloaded here.
add_test(NAME Cli.SimCommand
  COMMAND ${PELCOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/sim_command_test.py
          $<TARGET_FILE:pelcor_cli> ${CMAKE_C_COMPILER})
set_tests_properties(Cli.SimCommand PROPERTIES TIMEOUT 300 ${PELCOR_TALLIED})
