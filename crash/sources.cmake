# Sources of crash/: the crash layer.
target_sources(zdiag_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/binding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dump_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scratch_heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/register_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/late_symbols.cpp
  ${CMAKE_CURRENT_LIST_DIR}/walk_end.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_dumps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_codes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_announce.cpp
  ${CMAKE_CURRENT_LIST_DIR}/previous_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reporter_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_handler.cpp)
