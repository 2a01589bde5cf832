# ASan + UBSan for the whole build, and the libFuzzer instrumentation for fuzz builds.
add_library(kestrune_sanitizers INTERFACE)
if(KESTRUNE_SANITIZE)
  target_compile_options(kestrune_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kestrune_sanitizers INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(kestrune_sanitizers INTERFACE _GLIBCXX_ASSERTIONS KESTRUNE_SANITIZED=1)
endif()
if(KESTRUNE_FUZZ)
  target_compile_options(kestrune_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()
target_compile_definitions(kestrune_sanitizers INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
