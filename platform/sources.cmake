# Sources of platform/: the Linux services under the library.
target_sources(zdiag_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fault_seam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_sync_unix.cpp)
