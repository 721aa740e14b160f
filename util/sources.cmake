# Sources of util/: configuration lookup, time stamps, directories, names, memory, the test seam.
target_sources(zdiag_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bounded_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/safe_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dir_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_escape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spare_descriptors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cfg_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/str_escape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timestamp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utc_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mkdir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/env_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_seam.cpp)
