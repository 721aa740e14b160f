# Objects stripped with their static functions' names packed in
# .gnu_debugdata: the walk matrix's plug-in and a crash host of its own,
# each beside the unpacked small ELF file (.inner) that the tests damage.
find_program(ZDIAG_XZ NAMES xz REQUIRED)
set(ZDIAG_MINI_DIR ${CMAKE_CURRENT_BINARY_DIR}/mini_symbols)
set(ZDIAG_MINI_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/platform/imagehlp/elf/make_mini_symbols.sh)
set(ZDIAG_MINI_PLUGIN ${ZDIAG_MINI_DIR}/libzdiag_mini_plugin.so)
set(ZDIAG_MINI_HOST ${ZDIAG_MINI_DIR}/mini_host)

add_executable(mini_host_full ${ZDIAG_MATRIX_DIR}/matrix_host.c)
target_include_directories(mini_host_full PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(mini_host_full PRIVATE -O2 -g -fno-omit-frame-pointer)
target_link_libraries(mini_host_full PRIVATE zdiag::zdiag Threads::Threads ${CMAKE_DL_LIBS})

foreach(pair "zdiag_matrix_plugin_O2_fp|${ZDIAG_MINI_PLUGIN}" "mini_host_full|${ZDIAG_MINI_HOST}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${to} ${to}.inner
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZDIAG_MINI_DIR}
    COMMAND sh ${ZDIAG_MINI_SCRIPT} $<TARGET_FILE:${from}> ${to} ${CMAKE_NM} ${CMAKE_OBJCOPY} ${CMAKE_STRIP} ${ZDIAG_XZ}
    DEPENDS ${from} ${ZDIAG_MINI_SCRIPT})
endforeach()
add_custom_target(zdiag_mini_objects DEPENDS ${ZDIAG_MINI_PLUGIN} ${ZDIAG_MINI_HOST})

zdiag_add_test(mini_symbols_test platform/imagehlp/elf/mini_symbols_test.cpp crash/matrix/report_frames.cpp
  LABELS no-tsan)
target_link_libraries(mini_symbols_test PRIVATE zdiag_symbols)
add_dependencies(mini_symbols_test zdiag_mini_objects zdiag-symbolize)
target_compile_definitions(mini_symbols_test PRIVATE
  ZDIAG_MINI_PLUGIN="${ZDIAG_MINI_PLUGIN}"
  ZDIAG_MINI_HOST="${ZDIAG_MINI_HOST}"
  ZDIAG_FULL_PLUGIN="$<TARGET_FILE:zdiag_matrix_plugin_O2_fp>"
  ZDIAG_OBJCOPY="${CMAKE_OBJCOPY}"
  ZDIAG_XZ="${ZDIAG_XZ}"
  ZDIAG_SYMBOLIZE_TOOL="$<TARGET_FILE:zdiag-symbolize>"
  ZDIAG_NM="${CMAKE_NM}")

# A heap of its own that aborts while the table is unpacked; sanitizers
# bring their own heap, so only the plain build has this test.
if(ZDIAG_SANITIZE STREQUAL "")
  zdiag_add_test(mini_symbols_heap_test platform/imagehlp/elf/mini_symbols_heap_test.cpp)
  add_dependencies(mini_symbols_heap_test zdiag_mini_objects)
  target_compile_definitions(mini_symbols_heap_test PRIVATE
    ZDIAG_MINI_PLUGIN="${ZDIAG_MINI_PLUGIN}"
    ZDIAG_FULL_PLUGIN="$<TARGET_FILE:zdiag_matrix_plugin_O2_fp>"
    ZDIAG_NM="${CMAKE_NM}")
endif()
