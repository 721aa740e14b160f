# Fails unless every environment variable the sources read is named, in
# backticks, in the configuration page.
#   cmake -DSOURCE_DIRS=dir,dir -DDOC=docs/configuration.md -P this file
# A variable counts as read when its name is a literal argument of getenv,
# of a helper named env<Word> or of GetEnvironmentVariable, stands in the
# braced list of a range-for (names looked up one after another), or is any
# literal that begins with ZORVAN_ (a name kept in a constant).
set(ws "[ \t\r\n]*")
set(ident "[A-Za-z_][A-Za-z0-9_]*")

string(REPLACE "," ";" dirs "${SOURCE_DIRS}")
set(sources "")
foreach(dir IN LISTS dirs)
  file(GLOB_RECURSE found "${dir}/*.c" "${dir}/*.cpp" "${dir}/*.h" "${dir}/*.S")
  list(APPEND sources ${found})
endforeach()
if(sources STREQUAL "")
  message(FATAL_ERROR "no sources under ${SOURCE_DIRS}")
endif()

set(names "")
# Appends the "literals" of the list `found` to names, without quotes.
macro(add_literals found)
  foreach(literal IN LISTS ${found})
    string(REPLACE "\"" "" literal "${literal}")
    list(APPEND names "${literal}")
  endforeach()
endmacro()

foreach(source IN LISTS sources)
  file(READ "${source}" text)
  string(REGEX MATCHALL
    "(getenv|env[A-Z][A-Za-z]*|GetEnvironmentVariable[AW]?)${ws}\\(${ws}\"${ident}\""
    calls "${text}")
  foreach(call IN LISTS calls)
    string(REGEX MATCH "\"(${ident})\"" _ "${call}")
    list(APPEND names "${CMAKE_MATCH_1}")
  endforeach()
  string(REGEX MATCHALL "for${ws}\\([^;{}()]*:${ws}\\{[^}]*\\}" loops "${text}")
  foreach(loop IN LISTS loops)
    string(REGEX MATCHALL "\"${ident}\"" literals "${loop}")
    add_literals(literals)
  endforeach()
  string(REGEX MATCHALL "\"ZORVAN_[A-Z0-9_]*\"" constants "${text}")
  add_literals(constants)
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
if(names STREQUAL "")
  message(FATAL_ERROR "found no environment variable read in ${SOURCE_DIRS}")
endif()

file(READ "${DOC}" doc)
set(missing "")
foreach(name IN LISTS names)
  string(FIND "${doc}" "`${name}`" at)
  if(at EQUAL -1)
    list(APPEND missing "${name}")
  endif()
endforeach()
if(NOT missing STREQUAL "")
  # One plain line per fault, not a wrapped CMake error.
  message("undocumented: ${missing}")
  message(FATAL_ERROR "read by the sources but not named in ${DOC}")
endif()
message(STATUS "documented: ${names}")
