# Sources of crash/: the crash layer.
target_sources(zdiag_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/winstack_binding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winstack_trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winstack_modules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winstack_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winstack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winstack_registers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_handler.cpp)
