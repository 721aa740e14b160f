# Fails when a source includes a header of a folder above its own.
# Folders, lowest first: a file may include headers of its own folder and of
# folders before it. A folder is the longest listed prefix of a path.
#   cmake -DROOT=<source dir> -P check_layers.cmake
set(LAYERS
  include
  util
  platform/base
  platform/process
  platform/sync
  platform/cpu
  platform/threads
  platform/fault
  platform/memory
  platform/imagehlp/host
  platform/imagehlp/arena
  platform/imagehlp/elf
  platform/imagehlp/dwarf
  platform/imagehlp/symbols
  platform/imagehlp/unwind
  platform/imagehlp
  platform/loader
  portable
  crash
  core
  tools)

function(layer_of path out)
  set(best "")
  set(best_rank -1)
  set(rank 0)
  foreach(layer IN LISTS LAYERS)
    string(LENGTH "${layer}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    string(LENGTH "${best}" best_n)
    if(head STREQUAL "${layer}/" AND n GREATER best_n)
      set(best "${layer}")
      set(best_rank ${rank})
    endif()
    math(EXPR rank "${rank} + 1")
  endforeach()
  set(${out} ${best_rank} PARENT_SCOPE)
endfunction()

set(bad "")
set(unplaced "")
set(count 0)
foreach(top include util platform portable crash core tools)
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${top}/*.h" "${ROOT}/${top}/*.cpp"
    "${ROOT}/${top}/*.c" "${ROOT}/${top}/*.S")
  foreach(source IN LISTS sources)
    math(EXPR count "${count} + 1")
    layer_of("${source}" from)
    if(from LESS 0)
      list(APPEND unplaced "${source}")
      continue()
    endif()
    file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
      if(header MATCHES "^zdiag\\.h$")
        set(header "include/zdiag.h")
      endif()
      layer_of("${header}" to)
      if(to GREATER from)
        list(APPEND bad "${source} includes ${header}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(unplaced)
  list(JOIN unplaced "\n  " text)
  message(FATAL_ERROR "in no listed folder (add the folder to tests/tree/check_layers.cmake):\n  ${text}")
endif()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "includes that run up the folder order:\n  ${text}")
endif()
message(STATUS "${count} files, every include runs down the folder order")
