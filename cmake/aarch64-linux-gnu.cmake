# Cross build for aarch64 Linux with Debian's cross compiler. The sysroot
# of arm64 libraries (zlib, libiberty, GoogleTest) that scripts/aarch64_sysroot.sh
# lays out is the find root, and qemu-user runs what the build runs.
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

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${ZDIAG_AARCH64_SYSROOT})
