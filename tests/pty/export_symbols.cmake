# Checks that a shared library defines exactly the dynamic symbols named in
# the tests' own list of the fourteen exports (export_list.h), reading them
# with nm. The list is written by hand, so a name that the build's table got
# wrong, lost or added shows here.
#   cmake -DNM=nm -DLIBRARY=libpelcor.so -DEXPORT_LIST=export_list.h \
#         -P export_symbols.cmake
file(STRINGS ${EXPORT_LIST} _rows
     REGEX "^ *\\{[0-9]+, \"[A-Za-z]+\", [0-9]+\\},")
set(_expected)
foreach(_row IN LISTS _rows)
  string(REGEX MATCH "\"([A-Za-z]+)\"" _ "${_row}")
  list(APPEND _expected ${CMAKE_MATCH_1})
endforeach()
list(LENGTH _expected _listed)
if(NOT _listed EQUAL 14)
  message(FATAL_ERROR "${EXPORT_LIST}: read ${_listed} rows, expected 14: "
    "${_expected}")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" _lines "${_out}")
set(_found)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "([^ ]+)$")
    list(APPEND _found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT _found)
list(SORT _expected)
if(NOT _found STREQUAL _expected)
  set(_extra ${_found})
  list(REMOVE_ITEM _extra ${_expected})
  set(_missing ${_expected})
  list(REMOVE_ITEM _missing ${_found})
  message(FATAL_ERROR "${LIBRARY}: exports not the fourteen of the list\n"
    "  missing: ${_missing}\n  extra: ${_extra}")
endif()
message(STATUS "${LIBRARY}: exactly the fourteen listed exports")
