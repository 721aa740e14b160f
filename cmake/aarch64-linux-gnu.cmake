# Cross build for aarch64 Linux with Debian's cross compiler. The sysroot
# of arm64 libraries (zlib, libiberty, GoogleTest) that scripts/aarch64_sysroot.sh
# lays out is the find root, and qemu-user runs what the build runs, inside
# scripts/qemu_run.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)

if(NOT ZDIAG_AARCH64_SYSROOT)
  get_filename_component(ZDIAG_AARCH64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/aarch64/sysroot" ABSOLUTE)
endif()
# Passed on to the compiler checks, which read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZDIAG_AARCH64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${ZDIAG_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs name the sysroot's loader, which finds the libraries through
# LD_LIBRARY_PATH (scripts/qemu_run.sh): qemu's -L prefix would also stand
# for every absolute path the programs open, "/" included.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker=${ZDIAG_AARCH64_SYSROOT}/lib/ld-linux-aarch64.so.1")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
