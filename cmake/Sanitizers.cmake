# ASan + UBSan for the whole build, and the libFuzzer instrumentation for fuzz builds. The
# compile and link flags travel with the installed library (it links only with the same flags),
# in the CMake package and in kestrune.pc; the definitions are for kestrune's own build only.
set(KESTRUNE_SANITIZER_COMPILE_FLAGS)
set(KESTRUNE_SANITIZER_LINK_FLAGS)
if(KESTRUNE_SANITIZE)
  list(APPEND KESTRUNE_SANITIZER_COMPILE_FLAGS
       -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  list(APPEND KESTRUNE_SANITIZER_LINK_FLAGS -fsanitize=address,undefined)
endif()
if(KESTRUNE_FUZZ)
  list(APPEND KESTRUNE_SANITIZER_COMPILE_FLAGS -fsanitize=fuzzer-no-link)
endif()

add_library(kestrune_sanitizers INTERFACE)
target_compile_options(kestrune_sanitizers INTERFACE ${KESTRUNE_SANITIZER_COMPILE_FLAGS})
target_link_options(kestrune_sanitizers INTERFACE ${KESTRUNE_SANITIZER_LINK_FLAGS})
if(KESTRUNE_SANITIZE)
  target_compile_definitions(kestrune_sanitizers
                             INTERFACE $<BUILD_INTERFACE:_GLIBCXX_ASSERTIONS>
                                       $<BUILD_INTERFACE:KESTRUNE_SANITIZED=1>)
endif()
# The standard library's assertions check kestrune's own Debug builds; they stay out of the
# exported package, so that a program using the library chooses them itself.
target_compile_definitions(kestrune_sanitizers
                           INTERFACE $<BUILD_INTERFACE:$<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>>)
