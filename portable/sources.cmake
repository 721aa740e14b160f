# Sources of portable/: the portable synchronisation layer.
target_sources(zdiag_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zsema_pkg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zmutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zsema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zcond.cpp)
