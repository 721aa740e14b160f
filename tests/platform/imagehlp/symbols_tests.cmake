# Symbols from debug information: inlined calls, separate debug files, lazy reading.

# Two helpers inlined into one function.
add_library(zdiag_fixture_inline SHARED platform/imagehlp/fixtures/inline_fixture.c)
target_compile_options(zdiag_fixture_inline PRIVATE -O2 -g)

# The DWARF fixture stripped, its debug information in a file beside it
# named by .gnu_debuglink.
set(ZDIAG_FIXTURE_SPLIT ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libzdiag_fixture_split.so)
add_custom_command(OUTPUT ${ZDIAG_FIXTURE_SPLIT} ${ZDIAG_FIXTURE_SPLIT}.debug
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:zdiag_fixture_dwarf> ${ZDIAG_FIXTURE_SPLIT}.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:zdiag_fixture_dwarf> ${ZDIAG_FIXTURE_SPLIT}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
    ${CMAKE_OBJCOPY} --add-gnu-debuglink=libzdiag_fixture_split.so.debug libzdiag_fixture_split.so
  DEPENDS zdiag_fixture_dwarf)
add_custom_target(zdiag_fixture_split DEPENDS ${ZDIAG_FIXTURE_SPLIT})

zdiag_add_test(debug_info_test platform/imagehlp/debug_info_test.cpp LABELS no-tsan)
add_dependencies(debug_info_test zdiag_fixture_inline zdiag_fixture_split)
target_compile_definitions(debug_info_test PRIVATE
  ZDIAG_FIXTURE_INLINE="$<TARGET_FILE:zdiag_fixture_inline>"
  ZDIAG_FIXTURE_SPLIT="${ZDIAG_FIXTURE_SPLIT}")

zdiag_add_test(cut_debug_file_test platform/imagehlp/cut_debug_file_test.cpp LABELS no-tsan)
add_dependencies(cut_debug_file_test zdiag_fixture_split)
target_compile_definitions(cut_debug_file_test PRIVATE ZDIAG_FIXTURE_SPLIT="${ZDIAG_FIXTURE_SPLIT}")

# Records the names the process opens; linked first, it stands for libc's open.
add_library(zdiag_open_recorder SHARED platform/imagehlp/fixtures/open_recorder.c)
zdiag_add_test(lazy_symbols_test platform/imagehlp/symbols/lazy_symbols_test.cpp LABELS no-tsan)
target_link_libraries(lazy_symbols_test PRIVATE zdiag_open_recorder)
add_dependencies(lazy_symbols_test zdiag_fixture_dwarf zdiag_fixture_inline zdiag_fixture_split)
target_compile_definitions(lazy_symbols_test PRIVATE
  ZDIAG_FIXTURE_DWARF="$<TARGET_FILE:zdiag_fixture_dwarf>"
  ZDIAG_FIXTURE_SPLIT="${ZDIAG_FIXTURE_SPLIT}"
  ZDIAG_FIXTURE_INLINE="$<TARGET_FILE:zdiag_fixture_inline>")

# A heap of its own that aborts while the provider works; sanitizers bring
# their own heap, so only the plain build has this test.
if(ZDIAG_SANITIZE STREQUAL "")
  zdiag_add_test(provider_heap_test platform/imagehlp/provider_heap_test.cpp)
  add_dependencies(provider_heap_test zdiag_fixture_inline)
  target_compile_definitions(provider_heap_test PRIVATE ZDIAG_FIXTURE_INLINE="$<TARGET_FILE:zdiag_fixture_inline>")
endif()

# A dump taken from inside the inlined helpers.
zdiag_add_test(inline_report_test crash/inline_report_test.cpp LABELS no-tsan)
add_dependencies(inline_report_test zdiag_fixture_inline)
target_compile_definitions(inline_report_test PRIVATE
  ZDIAG_FIXTURE_INLINE="$<TARGET_FILE:zdiag_fixture_inline>"
  ZDIAG_FIXTURE_INLINE_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/platform/imagehlp/fixtures/inline_fixture.c")

# The symboliser that offline tools link, on a file read on its own.
zdiag_add_test(symbolize_test platform/imagehlp/symbols/symbolize_test.cpp)
target_link_libraries(symbolize_test PRIVATE zdiag_symbols)
add_dependencies(symbolize_test zdiag_fixture_inline)
target_compile_definitions(symbolize_test PRIVATE ZDIAG_FIXTURE_INLINE="$<TARGET_FILE:zdiag_fixture_inline>")

# The reader of large DWARF against addr2line: one fixture with compressed
# debug sections, one with plain ones, and libc's debug file when there is one.
add_library(zdiag_fixture_lines SHARED platform/imagehlp/fixtures/lines_fixture.c)
target_compile_options(zdiag_fixture_lines PRIVATE -O2 -g)
add_library(zdiag_fixture_lines_gz SHARED platform/imagehlp/fixtures/lines_fixture.c)
target_compile_options(zdiag_fixture_lines_gz PRIVATE -O2 -g -gz)
target_link_options(zdiag_fixture_lines_gz PRIVATE -gz)
zdiag_add_test(line_reader_test platform/imagehlp/dwarf/line_reader_test.cpp)
target_link_libraries(line_reader_test PRIVATE zdiag_symbols)
add_dependencies(line_reader_test zdiag_fixture_lines zdiag_fixture_lines_gz)
target_compile_definitions(line_reader_test PRIVATE
  ZDIAG_FIXTURE_LINES="$<TARGET_FILE:zdiag_fixture_lines>"
  ZDIAG_FIXTURE_LINES_GZ="$<TARGET_FILE:zdiag_fixture_lines_gz>"
  ZDIAG_FIXTURE_LINES_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/platform/imagehlp/fixtures/lines_fixture.c"
  ZDIAG_C_COMPILER="${CMAKE_C_COMPILER}"
  ZDIAG_OBJCOPY="${CMAKE_OBJCOPY}")
zdiag_add_test(line_reader_threads_test platform/imagehlp/dwarf/line_reader_threads_test.cpp LABELS threaded)
target_link_libraries(line_reader_threads_test PRIVATE zdiag_symbols)
add_dependencies(line_reader_threads_test zdiag_fixture_lines_gz)
target_compile_definitions(line_reader_threads_test PRIVATE ZDIAG_FIXTURE_LINES_GZ="$<TARGET_FILE:zdiag_fixture_lines_gz>")

# The reader by units against addr2line and the symbol table, on the
# inline fixture and on the provider itself (C++, much inlined).
zdiag_add_test(unit_reader_test platform/imagehlp/dwarf/unit_reader_test.cpp)
target_link_libraries(unit_reader_test PRIVATE zdiag_symbols)
add_dependencies(unit_reader_test zdiag_fixture_inline zdiag_imagehlp)
target_compile_definitions(unit_reader_test PRIVATE
  ZDIAG_FIXTURE_INLINE="$<TARGET_FILE:zdiag_fixture_inline>"
  ZDIAG_OBJECT_PROVIDER="$<TARGET_FILE:zdiag_imagehlp>")

# The same reader against addr2line on objects built by gcc and clang as
# DWARF 4 and 5, compressed, and from a generated source of large DWARF.
find_program(ZDIAG_CLANG NAMES clang clang-14)
if(NOT ZDIAG_CLANG)
  set(ZDIAG_CLANG "")
endif()
# Single-threaded, and most of its time in the compiler: not under TSan.
zdiag_add_test(unit_builds_test platform/imagehlp/dwarf/unit_builds_test.cpp LABELS no-tsan)
target_link_libraries(unit_builds_test PRIVATE zdiag_symbols)
target_compile_definitions(unit_builds_test PRIVATE
  ZDIAG_C_COMPILER="${CMAKE_C_COMPILER}"
  ZDIAG_CLANG="${ZDIAG_CLANG}"
  ZDIAG_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
  ZDIAG_ADDR2LINE="${ZDIAG_ADDR2LINE}"
  ZDIAG_FIXTURE_INCLUDE="${CMAKE_CURRENT_SOURCE_DIR}/platform/imagehlp/fixtures"
  ZDIAG_FIXTURE_INLINE_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/platform/imagehlp/fixtures/inline_fixture.c")

# The walk to an entry's scopes on crafted trees of entries.
zdiag_add_test(scope_names_test platform/imagehlp/dwarf/scope_names_test.cpp)
target_link_libraries(scope_names_test PRIVATE zdiag_symbols)

# Names of inlined calls with their scopes against addr2line and gdb, on
# C++ built by gcc and clang.
zdiag_add_test(inline_names_test platform/imagehlp/dwarf/inline_names_test.cpp LABELS no-tsan)
target_link_libraries(inline_names_test PRIVATE zdiag_symbols)
target_compile_definitions(inline_names_test PRIVATE
  ZDIAG_ADDR2LINE="${ZDIAG_ADDR2LINE}"
  ZDIAG_CLANG="${ZDIAG_CLANG}"
  ZDIAG_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
  ZDIAG_SCOPED_NAMES_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/platform/imagehlp/fixtures/scoped_names_fixture.cpp")

# The same reader on line tables made byte by byte.
zdiag_add_test(line_table_crafted_test platform/imagehlp/dwarf/line_table_crafted_test.cpp)
target_link_libraries(line_table_crafted_test PRIVATE zdiag_symbols)

# The reader by units on crafted sections, each before a page that cannot be read.
zdiag_add_test(unit_reader_hostile_test platform/imagehlp/dwarf/unit_reader_hostile_test.cpp)
target_link_libraries(unit_reader_hostile_test PRIVATE zdiag_symbols)

# The address reserve under RLIMIT_AS, which the sanitizers' shadow memory does not fit.
if(ZDIAG_SANITIZE STREQUAL "")
  zdiag_add_test(address_reserve_test platform/imagehlp/arena/address_reserve_test.cpp)
  target_link_libraries(address_reserve_test PRIVATE zdiag_symbols)
endif()

# A crash inside inlined calls of scoped functions: the dump's Inline: lines
# name them with their scopes.
add_executable(scoped_names_host crash/scoped_names_host.cpp platform/imagehlp/fixtures/scoped_names_fixture.cpp)
# Not instrumented: the sanitizers would report the fault the host makes
# on purpose, and their checks would change what is inlined.
target_compile_options(scoped_names_host PRIVATE -O2 -g -fno-sanitize=all)
target_link_libraries(scoped_names_host PRIVATE zdiag::zdiag)
zdiag_add_test(scoped_inline_test crash/scoped_inline_test.cpp LABELS no-tsan)
add_dependencies(scoped_inline_test scoped_names_host)

# The reader by units on debug files put through dwz, whose common entries
# lie in a supplementary file.
find_program(ZDIAG_DWZ NAMES dwz)
if(NOT ZDIAG_DWZ)
  set(ZDIAG_DWZ "")
endif()
target_compile_definitions(scoped_inline_test PRIVATE ZDIAG_SCOPED_NAMES_HOST="$<TARGET_FILE:scoped_names_host>"
  ZDIAG_DWZ="${ZDIAG_DWZ}" ZDIAG_OBJCOPY="${CMAKE_OBJCOPY}")
zdiag_add_test(object_file_test platform/imagehlp/elf/object_file_test.cpp)
target_link_libraries(object_file_test PRIVATE zdiag_symbols)

zdiag_add_test(supplementary_test platform/imagehlp/dwarf/supplementary_test.cpp LABELS no-tsan)
target_link_libraries(supplementary_test PRIVATE zdiag_symbols)
target_compile_definitions(supplementary_test PRIVATE
  ZDIAG_C_COMPILER="${CMAKE_C_COMPILER}"
  ZDIAG_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
  ZDIAG_DWZ="${ZDIAG_DWZ}"
  ZDIAG_GDB="${ZDIAG_GDB}"
  ZDIAG_OBJCOPY="${CMAKE_OBJCOPY}"
  ZDIAG_FIXTURE_INLINE_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/platform/imagehlp/fixtures/inline_fixture.c"
  ZDIAG_SCOPED_NAMES_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/platform/imagehlp/fixtures/scoped_names_fixture.cpp")
