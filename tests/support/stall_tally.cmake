# Sums what the processes of one real-time suite excused for machine stalls
# (each adds a line "<judged> <excused>" to TALLY; see stall_watch.h), prints
# it, keeps it in TALLY.summary for the test run's report, and fails the
# suite when more than a quarter of its timing-dependent results were
# excused: then the machine was too busy for the run to say anything.
#   cmake -DTALLY=file -DSUITE=name -P stall_tally.cmake
set(_judged 0)
set(_excused 0)
if(EXISTS "${TALLY}")
  file(STRINGS "${TALLY}" _lines)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([0-9]+) ([0-9]+)$")
      math(EXPR _judged "${_judged} + ${CMAKE_MATCH_1}")
      math(EXPR _excused "${_excused} + ${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()
set(_summary "${SUITE}: ${_excused} of ${_judged} timing-dependent results excused for a machine stall")
file(WRITE "${TALLY}.summary" "${_summary}\n")
math(EXPR _four_times "${_excused} * 4")
if(_four_times GREATER _judged)
  message(FATAL_ERROR "${_summary}: the machine was too busy to judge")
endif()
message(STATUS "${_summary}")
