# What the tests and the benchmarks share: whole files and system call
# counts, without GoogleTest.
if(NOT TARGET zdiag_shared_support)
  add_library(zdiag_shared_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/syscall_count.cpp)
  target_include_directories(zdiag_shared_support PUBLIC ${PROJECT_SOURCE_DIR})
endif()
