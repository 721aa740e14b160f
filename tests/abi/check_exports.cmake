# Fails unless the library defines exactly the dynamic symbols listed in EXPECTED.
execute_process(
  COMMAND nm -D --defined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE nm_out
  RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${nm_out}")
set(actual "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ")
    set(sym "${CMAKE_MATCH_1}")
    # Version nodes are not symbols of ours.
    if(NOT sym MATCHES "@")
      list(APPEND actual "${sym}")
    endif()
  endif()
endforeach()
list(SORT actual)

file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(SORT expected)

if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  actual:   ${actual}")
endif()
