# Sources of core/: start-up, shared state, package initialisation, logging, components.
target_sources(zdiag_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/diag_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_dll.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_fork.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_pkg_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_components.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_drop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_level_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_logfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_logsink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_rotate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_dump_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_dump_rotate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_printf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_logdir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_dump_signal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_signal.cpp)
