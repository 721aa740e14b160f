# Fails unless every global symbol the static archive defines is one of the
# exported set in EXPECTED or lies in the library's namespace, so that a host
# linking the archive meets no name of ours but the interface's.
execute_process(
  COMMAND nm --defined-only --format=posix ${ARCHIVE}
  OUTPUT_VARIABLE nm_out
  RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${ARCHIVE}")
endif()

file(STRINGS ${EXPECTED} expected REGEX "^[^#]")

string(REPLACE "\n" ";" lines "${nm_out}")
set(stray "")
foreach(line IN LISTS lines)
  # Global kinds: upper case (but U, undefined) and u, unique global.
  if(NOT line MATCHES "^([^ ]+) ([A-TV-Zu]) ")
    continue()
  endif()
  set(sym "${CMAKE_MATCH_1}")
  # AddressSanitizer's marker of a global stands for that global.
  string(REGEX REPLACE "^__odr_asan\\." "" sym "${sym}")
  # Mangled names in zdiag: functions and data, local statics of its
  # functions, their guards, and its classes' tables.
  if(sym MATCHES "^_Z(Z|GVZ|TV|TI|TS)?N5zdiag")
    continue()
  endif()
  # The compiler's shared reference to the C++ personality routine.
  if(sym STREQUAL "DW.ref.__gxx_personality_v0")
    continue()
  endif()
  list(FIND expected "${sym}" at)
  if(at EQUAL -1)
    list(APPEND stray "${sym}")
  endif()
endforeach()

if(stray)
  list(REMOVE_DUPLICATES stray)
  message(FATAL_ERROR "global symbols outside the exported set and namespace zdiag:\n  ${stray}")
endif()
