# Compares the defined dynamic symbols of a library with a list of names.
#   cmake -DNM=nm -DLIBRARY=lib.so -DEXPECTED=list -P check_exports.cmake
# The list holds one name a line; '#' starts a comment.
foreach(v NM LIBRARY EXPECTED)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_exports: ${v} not given")
  endif()
endforeach()

file(STRINGS "${EXPECTED}" lines)
set(expected "")
foreach(l IN LISTS lines)
  string(REGEX REPLACE "#.*" "" l "${l}")
  string(STRIP "${l}" l)
  if(l)
    list(APPEND expected "${l}")
  endif()
endforeach()
list(LENGTH expected n)
if(n EQUAL 0)
  message(FATAL_ERROR "check_exports: no names in ${EXPECTED}")
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed: ${err}")
endif()

# Lines read "address type name"; a versioned name carries "@version".
string(REPLACE "\n" ";" out "${out}")
set(actual "")
foreach(l IN LISTS out)
  if(l MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ ]+)$")
    list(APPEND actual "${CMAKE_MATCH_1}")
  elseif(NOT l STREQUAL "")
    message(FATAL_ERROR "check_exports: cannot read the line '${l}'")
  endif()
endforeach()

set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
list(LENGTH actual got)
if(missing OR extra)
  message(FATAL_ERROR "check_exports: ${LIBRARY} exports ${got} names, ${n} expected\n"
                      "missing: ${missing}\nextra: ${extra}")
endif()
message(STATUS "check_exports: the ${n} expected names, nothing else")
