# The library: one set of objects, built into libzdiag.so and a static archive.
find_package(Threads REQUIRED)

# Libraries and programs side by side, so that the debug-help provider sits
# beside libzdiag.so and beside every program linked with the static library.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/out)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/out)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/out)

add_library(zdiag_objects OBJECT)
set_target_properties(zdiag_objects PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  C_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_definitions(zdiag_objects PRIVATE ZDIAG_BUILDING_LIBRARY)
target_include_directories(zdiag_objects
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(zdiag_objects PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

foreach(dir core crash util portable platform)
  include(${PROJECT_SOURCE_DIR}/${dir}/sources.cmake)
endforeach()

# What knows the processor lives in files named *_<cpu>, picked up here by
# that suffix: a port adds its own files and edits nothing else.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(ZDIAG_CPU x86_64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" ZDIAG_CPU)
endif()
file(GLOB ZDIAG_CPU_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/crash/*_${ZDIAG_CPU}.cpp
  ${PROJECT_SOURCE_DIR}/platform/cpu/*_${ZDIAG_CPU}.cpp
  ${PROJECT_SOURCE_DIR}/platform/cpu/*_${ZDIAG_CPU}.S)
if(ZDIAG_PORTABLE_ONLY)
  # The processor-neutral objects alone, to show they need nothing of a CPU.
  add_subdirectory(${PROJECT_SOURCE_DIR}/platform/imagehlp ${PROJECT_BINARY_DIR}/imagehlp)
  return()
endif()
if(NOT ZDIAG_CPU_SOURCES)
  message(FATAL_ERROR "libzdiag is not yet ported to the ${CMAKE_SYSTEM_PROCESSOR} processor: "
    "it needs its *_${ZDIAG_CPU} files in crash/, platform/cpu/ and platform/imagehlp/unwind/ (see docs/platform.md). "
    "-DZDIAG_PORTABLE_ONLY=ON builds the processor-neutral objects alone.")
endif()
target_sources(zdiag_objects PRIVATE ${ZDIAG_CPU_SOURCES})

add_subdirectory(${PROJECT_SOURCE_DIR}/platform/imagehlp ${PROJECT_BINARY_DIR}/imagehlp)

add_library(zdiag SHARED $<TARGET_OBJECTS:zdiag_objects>)
# The provider is looked for beside the library at run time.
add_dependencies(zdiag zdiag_imagehlp)
add_library(zdiag::zdiag ALIAS zdiag)
set(ZDIAG_EXPORT_MAP ${PROJECT_SOURCE_DIR}/core/libzdiag.map)
set_target_properties(zdiag PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${ZDIAG_EXPORT_MAP})
target_link_options(zdiag PRIVATE
  -Wl,--version-script=${ZDIAG_EXPORT_MAP}
  -Wl,--exclude-libs,ALL)
if(ZDIAG_SANITIZE STREQUAL "")
  # The sanitizer runtimes live in the executable, so only a plain build can
  # insist that the library resolves every symbol itself.
  target_link_options(zdiag PRIVATE -Wl,-z,defs)
endif()
target_link_libraries(zdiag PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(zdiag PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)

# The C++ runtime the objects need: what the C++ compiler links beyond what
# the C compiler does (libstdc++ and libm with GCC), so that C programs and
# C-only projects link the static library without extra flags.
set(ZDIAG_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM ZDIAG_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES ZDIAG_CXX_RUNTIME)
list(TRANSFORM ZDIAG_CXX_RUNTIME PREPEND "-l" OUTPUT_VARIABLE ZDIAG_CXX_RUNTIME_FLAGS)
list(JOIN ZDIAG_CXX_RUNTIME_FLAGS " " ZDIAG_CXX_RUNTIME_FLAGS)

# The same objects for programs that link the library in, and for the unit
# tests, which reach internal functions.
add_library(zdiag_static STATIC $<TARGET_OBJECTS:zdiag_objects>)
add_library(zdiag::zdiag_static ALIAS zdiag_static)
set_target_properties(zdiag_static PROPERTIES OUTPUT_NAME zdiag)
target_link_libraries(zdiag_static PUBLIC Threads::Threads ${CMAKE_DL_LIBS} ${ZDIAG_CXX_RUNTIME})
target_include_directories(zdiag_static PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
