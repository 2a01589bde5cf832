# ASan + UBSan for the whole build, and the libFuzzer instrumentation for fuzz builds. The
# compile and link flags travel with the installed library (it links only with the same flags);
# the definitions are for kestrune's own build only.
add_library(kestrune_sanitizers INTERFACE)
if(KESTRUNE_SANITIZE)
  target_compile_options(kestrune_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kestrune_sanitizers INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(kestrune_sanitizers
                             INTERFACE $<BUILD_INTERFACE:_GLIBCXX_ASSERTIONS>
                                       $<BUILD_INTERFACE:KESTRUNE_SANITIZED=1>)
endif()
if(KESTRUNE_FUZZ)
  target_compile_options(kestrune_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()
# The standard library's assertions check kestrune's own Debug builds; they stay out of the
# exported package, so that a program using the library chooses them itself.
target_compile_definitions(kestrune_sanitizers
                           INTERFACE $<BUILD_INTERFACE:$<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>>)
