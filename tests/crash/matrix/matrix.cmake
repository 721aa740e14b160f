# The walk matrix: real crash hosts built from one source, as C and as C++,
# at -O0, -O2 and -O3, with and without frame pointers, position-independent
# or not, and a few of them stripped with their debug information in a
# separate file; walk_matrix_test crashes each in every way the host knows
# and compares the report's frames with what the debug information says.
find_package(Threads REQUIRED)
set(ZDIAG_MATRIX_DIR ${CMAKE_CURRENT_SOURCE_DIR}/crash/matrix)
set(ZDIAG_MATRIX_HOSTS "")
set(ZDIAG_MATRIX_TARGETS "")

# zdiag_matrix_host(<lang> <opt> <fp> <pie> <plugin> <suffix> [flags...]):
# the host matrix_<lang>_<opt>_<fp>_<pie><suffix>, with its plug-in, built
# from ZDIAG_MATRIX_SOURCE where that is set.
function(zdiag_matrix_host lang opt fp pie plugin suffix)
  set(host matrix_${lang}_${opt}_${fp}_${pie}${suffix})
  if(ZDIAG_MATRIX_SOURCE)
    add_executable(${host} ${ZDIAG_MATRIX_SOURCE})
  elseif(lang STREQUAL "c")
    add_executable(${host} ${ZDIAG_MATRIX_DIR}/matrix_host.c)
  else()
    add_executable(${host} ${ZDIAG_MATRIX_DIR}/matrix_host.cpp)
  endif()
  target_include_directories(${host} PRIVATE ${PROJECT_SOURCE_DIR})
  if(fp STREQUAL "fp")
    target_compile_options(${host} PRIVATE -${opt} -g -fno-omit-frame-pointer ${ARGN})
  else()
    target_compile_options(${host} PRIVATE -${opt} -g -fomit-frame-pointer ${ARGN})
  endif()
  if(pie STREQUAL "pie")
    target_compile_options(${host} PRIVATE -fPIE)
    target_link_options(${host} PRIVATE -pie)
  else()
    set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${host} PRIVATE -fno-pie)
    target_link_options(${host} PRIVATE -no-pie)
  endif()
  target_link_libraries(${host} PRIVATE zdiag::zdiag Threads::Threads ${CMAKE_DL_LIBS})
  set(ZDIAG_MATRIX_TARGETS ${ZDIAG_MATRIX_TARGETS} ${host} PARENT_SCOPE)
  set(ZDIAG_MATRIX_HOSTS ${ZDIAG_MATRIX_HOSTS} "${host}=$<TARGET_FILE:${host}>=$<TARGET_FILE:${plugin}>"
    PARENT_SCOPE)
endfunction()

foreach(opt O0 O2 O3)
  foreach(fp fp nofp)
    if(fp STREQUAL "fp")
      set(fp_flag -fno-omit-frame-pointer)
    else()
      set(fp_flag -fomit-frame-pointer)
    endif()
    set(plugin zdiag_matrix_plugin_${opt}_${fp})
    add_library(${plugin} SHARED ${ZDIAG_MATRIX_DIR}/matrix_plugin.c)
    target_compile_options(${plugin} PRIVATE -${opt} -g ${fp_flag})
    list(APPEND ZDIAG_MATRIX_TARGETS ${plugin})
    foreach(lang c cxx)
      foreach(pie pie nopie)
        zdiag_matrix_host(${lang} ${opt} ${fp} ${pie} ${plugin} "")
      endforeach()
    endforeach()
  endforeach()
endforeach()

# On aarch64, hosts and a plug-in built with return-address signing: their
# saved return addresses carry a signature, and their call-frame programs
# DW_CFA_AARCH64_negate_ra_state.
if(ZDIAG_CPU STREQUAL "aarch64")
  set(plugin zdiag_matrix_plugin_pac)
  add_library(${plugin} SHARED ${ZDIAG_MATRIX_DIR}/matrix_plugin.c)
  target_compile_options(${plugin} PRIVATE -O2 -g -fomit-frame-pointer -mbranch-protection=standard)
  list(APPEND ZDIAG_MATRIX_TARGETS ${plugin})
  zdiag_matrix_host(c O2 nofp pie ${plugin} _pac -mbranch-protection=standard)
  zdiag_matrix_host(c O0 fp nopie ${plugin} _pac -mbranch-protection=standard)
  zdiag_matrix_host(cxx O2 fp pie ${plugin} _pac -mbranch-protection=standard)
endif()

# Hosts whose objects a reader of debug information meets in real services:
# large DWARF with lines past 65535 (an amalgamation's), compressed debug
# sections, DWARF 4, clang's output (no .debug_aranges, its own inlining and
# line rows), and identical code folded by the linker over function
# sections, by gold and by lld (GCC's own folding is on at -O2 in every
# host above).
set(ZDIAG_MATRIX_LARGE ${CMAKE_CURRENT_BINARY_DIR}/matrix/matrix_large_host.c)
add_custom_command(OUTPUT ${ZDIAG_MATRIX_LARGE}
  COMMAND ${CMAKE_COMMAND} -DHOST=${ZDIAG_MATRIX_DIR}/matrix_host.c -DOUT=${ZDIAG_MATRIX_LARGE}
    -P ${ZDIAG_MATRIX_DIR}/large_host.cmake
  DEPENDS ${ZDIAG_MATRIX_DIR}/matrix_host.c ${ZDIAG_MATRIX_DIR}/large_host.cmake)
set(ZDIAG_MATRIX_SOURCE ${ZDIAG_MATRIX_LARGE})
zdiag_matrix_host(c O2 nofp pie zdiag_matrix_plugin_O2_nofp _large)
unset(ZDIAG_MATRIX_SOURCE)
set_source_files_properties(${ZDIAG_MATRIX_LARGE} PROPERTIES OBJECT_DEPENDS ${ZDIAG_MATRIX_DIR}/matrix_large.h)

zdiag_matrix_host(c O2 nofp pie zdiag_matrix_plugin_O2_nofp _gz -gz)
target_link_options(matrix_c_O2_nofp_pie_gz PRIVATE -gz)
zdiag_matrix_host(cxx O2 fp nopie zdiag_matrix_plugin_O2_fp _dwarf4 -gdwarf-4)

zdiag_matrix_host(cxx O2 nofp pie zdiag_matrix_plugin_O2_nofp _goldicf -ffunction-sections -fno-ipa-icf)
target_link_options(matrix_cxx_O2_nofp_pie_goldicf PRIVATE -fuse-ld=gold -Wl,--icf=all)
# A cross compiler looks for ld.lld in its own directories only: one of them is named for it.
find_program(ZDIAG_LLD NAMES ld.lld ld.lld-14 REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/matrix/lld)
file(CREATE_LINK ${ZDIAG_LLD} ${CMAKE_CURRENT_BINARY_DIR}/matrix/lld/ld.lld SYMBOLIC)
# Its segments aligned to 64 KiB, as lld does for aarch64: on 4 KiB pages they
# leave gaps, and the loader tells the code's segment apart from the one
# with .eh_frame_hdr.
zdiag_matrix_host(cxx O2 nofp pie zdiag_matrix_plugin_O2_nofp _lldicf -ffunction-sections -fno-ipa-icf)
target_link_options(matrix_cxx_O2_nofp_pie_lldicf PRIVATE -B${CMAKE_CURRENT_BINARY_DIR}/matrix/lld/ -fuse-ld=lld
  -Wl,--icf=all -Wl,-z,max-page-size=0x10000)

# clang's object, built outside the project's compiler, linked as the others.
find_program(ZDIAG_CLANGXX NAMES clang++-14 clang++)
if(ZDIAG_CLANGXX)
  set(clang_object ${CMAKE_CURRENT_BINARY_DIR}/matrix/matrix_host_clang.o)
  set(clang_target "")
  if(CMAKE_CROSSCOMPILING)
    set(clang_target --target=${ZDIAG_CPU}-linux-gnu)
  endif()
  add_custom_command(OUTPUT ${clang_object}
    COMMAND ${ZDIAG_CLANGXX} ${clang_target} -O2 -g -fomit-frame-pointer -fPIE -I${PROJECT_SOURCE_DIR}
      -I${PROJECT_SOURCE_DIR}/include -c ${ZDIAG_MATRIX_DIR}/matrix_host.cpp -o ${clang_object}
    DEPENDS ${ZDIAG_MATRIX_DIR}/matrix_host.cpp ${ZDIAG_MATRIX_DIR}/matrix_host.c ${ZDIAG_MATRIX_DIR}/matrix_host_cxx.h)
  set(ZDIAG_MATRIX_SOURCE ${clang_object})
  zdiag_matrix_host(cxx O2 nofp pie zdiag_matrix_plugin_O2_nofp _clang)
  unset(ZDIAG_MATRIX_SOURCE)
  set_target_properties(matrix_cxx_O2_nofp_pie_clang PROPERTIES LINKER_LANGUAGE CXX)
endif()

# Stripped copies whose debug information lies in a file of its own, found
# through .gnu_debuglink beside them.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/matrix)
foreach(base matrix_c_O2_nofp_pie matrix_cxx_O2_nofp_pie matrix_c_O0_fp_nopie matrix_cxx_O3_fp_nopie)
  set(stripped ${CMAKE_CURRENT_BINARY_DIR}/matrix/${base}_stripped)
  add_custom_command(OUTPUT ${stripped} ${stripped}.debug
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${base}> ${stripped}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${base}> ${stripped}
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${stripped}.debug ${stripped}
    DEPENDS ${base}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/matrix)
  list(APPEND ZDIAG_MATRIX_STRIPPED ${stripped})
  string(REGEX REPLACE "^matrix_[a-z]+_(O[0-9])_([a-z]+)_.*" "zdiag_matrix_plugin_\\1_\\2" plugin ${base})
  list(APPEND ZDIAG_MATRIX_HOSTS "${base}_stripped=${stripped}=$<TARGET_FILE:${plugin}>")
endforeach()
add_custom_target(zdiag_matrix_stripped DEPENDS ${ZDIAG_MATRIX_STRIPPED})

zdiag_add_test(walk_matrix_test crash/walk_matrix_test.cpp crash/matrix/report_frames.cpp LABELS no-tsan)
add_dependencies(walk_matrix_test ${ZDIAG_MATRIX_TARGETS} zdiag_matrix_stripped)
string(REPLACE ";" "," ZDIAG_MATRIX_HOST_LIST "${ZDIAG_MATRIX_HOSTS}")
target_compile_definitions(walk_matrix_test PRIVATE ZDIAG_MATRIX_HOST_LIST="${ZDIAG_MATRIX_HOST_LIST}")
target_compile_definitions(walk_matrix_test PRIVATE ZDIAG_MATRIX_HOST_SOURCE="${ZDIAG_MATRIX_DIR}/matrix_host.c")
# A cross-built suite runs under qemu-user, whose guests gdb cannot trace:
# the rows gdb referees are held to addr2line alone there.
if(CMAKE_CROSSCOMPILING)
  target_compile_definitions(walk_matrix_test PRIVATE ZDIAG_MATRIX_WITHOUT_GDB=1)
endif()
