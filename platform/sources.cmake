# Sources of platform/: the Linux services under the library, one folder per
# concern (docs/tree.md). The processor's own files (*_<cpu>) are added by
# cmake/ZdiagLibrary.cmake; the debug-help provider builds in imagehlp/.
target_sources(zdiag_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/base/last_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process/toolhelp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process/canonical_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process/maps_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process/build_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process/loader_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process/stdout_flush.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync/os_sync_unix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync/crash_mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads/thread_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads/thread_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault/exception_codes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault/crash_timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault/write_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault/stack_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault/alt_stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault/thread_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault/fault_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault/deadline_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault/fault_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault/signal_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory/process_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory/mapped_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory/psapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader/provider_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader/loader.cpp)
