# Warnings and sanitizers for everything the project builds, tests included.
add_compile_options(-Wall -Wextra -Wpedantic)
if(ZDIAG_WERROR)
  add_compile_options(-Werror)
endif()

if(ZDIAG_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZDIAG_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT ZDIAG_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZDIAG_SANITIZE must be empty, address or thread")
endif()

if(ZDIAG_BUILD_FUZZ)
  # Coverage for the fuzzers reaches into the library itself.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
