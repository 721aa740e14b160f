# Sources of platform/: the Linux services under the library.
target_sources(zdiag_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fault_seam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_sync_unix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/last_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exception_codes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stdout_flush.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/alt_stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/canonical_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toolhelp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maps_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/psapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/build_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_capture.cpp)
