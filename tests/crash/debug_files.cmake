# Separate debug files that do not serve: a stripped plug-in of the walk
# matrix whose .gnu_debuglink names libzdiag_debug_plugin.so.debug beside
# it, the files the tests lay there in its place, and a crash host whose
# open never returns for a name that ends in $STALL_OPEN_SUFFIX.
set(ZDIAG_DEBUG_FILES_DIR ${CMAKE_CURRENT_BINARY_DIR}/debug_files)
set(ZDIAG_DEBUG_PLUGIN ${ZDIAG_DEBUG_FILES_DIR}/libzdiag_debug_plugin.so)
add_custom_command(
  OUTPUT ${ZDIAG_DEBUG_PLUGIN} ${ZDIAG_DEBUG_PLUGIN}.debug ${ZDIAG_DEBUG_FILES_DIR}/no_build_id.debug
         ${ZDIAG_DEBUG_FILES_DIR}/other_build.debug
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZDIAG_DEBUG_FILES_DIR}
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:zdiag_matrix_plugin_O2_fp> ${ZDIAG_DEBUG_PLUGIN}.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:zdiag_matrix_plugin_O2_fp> ${ZDIAG_DEBUG_PLUGIN}
  COMMAND ${CMAKE_COMMAND} -E chdir ${ZDIAG_DEBUG_FILES_DIR}
    ${CMAKE_OBJCOPY} --add-gnu-debuglink=libzdiag_debug_plugin.so.debug libzdiag_debug_plugin.so
  COMMAND ${CMAKE_OBJCOPY} --remove-section=.note.gnu.build-id ${ZDIAG_DEBUG_PLUGIN}.debug
    ${ZDIAG_DEBUG_FILES_DIR}/no_build_id.debug
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:zdiag_matrix_plugin_O2_nofp>
    ${ZDIAG_DEBUG_FILES_DIR}/other_build.debug
  DEPENDS zdiag_matrix_plugin_O2_fp zdiag_matrix_plugin_O2_nofp)
add_custom_target(zdiag_debug_plugin DEPENDS ${ZDIAG_DEBUG_PLUGIN})

add_library(zdiag_stalling_open SHARED crash/fixtures/stalling_open.c)
add_executable(debug_files_host ${ZDIAG_MATRIX_DIR}/matrix_host.c)
target_include_directories(debug_files_host PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(debug_files_host PRIVATE -O2 -g -fno-omit-frame-pointer)
# Linked first and kept, it stands for libc's open in the whole process.
target_link_options(debug_files_host PRIVATE -Wl,--no-as-needed)
target_link_libraries(debug_files_host PRIVATE zdiag_stalling_open zdiag::zdiag Threads::Threads ${CMAKE_DL_LIBS})

zdiag_add_test(debug_files_test crash/debug_files_test.cpp crash/matrix/report_frames.cpp LABELS no-tsan)
add_dependencies(debug_files_test zdiag_debug_plugin debug_files_host)
target_compile_definitions(debug_files_test PRIVATE
  ZDIAG_DEBUG_FILES_HOST="$<TARGET_FILE:debug_files_host>"
  ZDIAG_DEBUG_PLUGIN="${ZDIAG_DEBUG_PLUGIN}"
  ZDIAG_DEBUG_FILES_DIR="${ZDIAG_DEBUG_FILES_DIR}")

# The host whose own code has .debug_frame alone, stripped, with the open
# that never returns: the walk's first need of its call-frame information
# reads the debug file.
set(ZDIAG_STALLING_FRAME_HOST ${ZDIAG_DEBUG_FILES_DIR}/stalling_debug_frame_host)
add_executable(stalling_debug_frame_host crash/fixtures/debug_frame_host.c)
target_include_directories(stalling_debug_frame_host PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(stalling_debug_frame_host PRIVATE -O2 -g -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fomit-frame-pointer)
target_link_options(stalling_debug_frame_host PRIVATE -Wl,--no-as-needed)
target_link_libraries(stalling_debug_frame_host PRIVATE zdiag_stalling_open zdiag::zdiag)
add_custom_command(OUTPUT ${ZDIAG_STALLING_FRAME_HOST} ${ZDIAG_STALLING_FRAME_HOST}.debug
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZDIAG_DEBUG_FILES_DIR}
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:stalling_debug_frame_host> ${ZDIAG_STALLING_FRAME_HOST}.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:stalling_debug_frame_host> ${ZDIAG_STALLING_FRAME_HOST}
  COMMAND ${CMAKE_COMMAND} -E chdir ${ZDIAG_DEBUG_FILES_DIR}
    ${CMAKE_OBJCOPY} --add-gnu-debuglink=stalling_debug_frame_host.debug stalling_debug_frame_host
  DEPENDS stalling_debug_frame_host)
add_custom_target(zdiag_stalling_frame_host DEPENDS ${ZDIAG_STALLING_FRAME_HOST})
add_dependencies(debug_files_test zdiag_stalling_frame_host)
target_compile_definitions(debug_files_test PRIVATE ZDIAG_STALLING_FRAME_HOST="${ZDIAG_STALLING_FRAME_HOST}")
