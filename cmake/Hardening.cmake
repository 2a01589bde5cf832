# Debian's hardening flags for the command and the library, as `dpkg-buildflags` gives them with
# hardening=+all on Debian 12: checked string and memory functions, stack protector, format
# checks, a read-only relocation table bound at start, position-independent executables.
# Sanitizer and fuzzer builds carry their own instrumentation instead. The flags are this
# build's own: the installed package passes none of them to its users.
if(KESTRUNE_SANITIZE OR KESTRUNE_FUZZ)
  return()
endif()
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# _FORTIFY_SOURCE needs the optimiser; a Debug build would only warn about it.
add_compile_options(
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE$<SEMICOLON>-D_FORTIFY_SOURCE=2>
  -fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(-Wl,-z,relro -Wl,-z,now)
