# The library's third-party dependencies, in one place: how each is found, the imported targets
# the library links, and what kestrune.pc and the kestrune-dev package say of them. The build
# includes this file, and it is installed beside kestrune-config.cmake as
# kestrune-dependencies.cmake, which the CMake package includes: a program using the installed
# library finds every dependency the same way, under the same target names, on its own machine.
# Nothing here names a path of the machine. Replacing a library (the FFT library behind
# pkg/convolve/complex_fft.h, say) is this file, the source that calls it and the "link" lines
# of tools/debian-packages.

# The facts the two callers below share, set in the caller's scope:
#   KESTRUNE_DEPENDENCY_SOURCES  the library's sources that call the FFT library, behind
#                                pkg/convolve/complex_fft.h (the build compiles them with the rest)
#   KESTRUNE_DEPENDENCY_MODULES  the pkg-config modules, as PREFIX=MODULE; each is found as the
#                                imported target PkgConfig::PREFIX and is a word of kestrune.pc's
#                                Requires
#     fftw3  FFTW, the transforms of pkg/convolve/fftw.cpp
#     soxr   libsoxr, the band-limited rate conversion
#     sleef  SLEEF, vectorised log, exp and sincos for the minimum-phase transform's bin passes
#   KESTRUNE_DEPENDENCY_PC_LIBS  the libraries that have no module of their own, in kestrune.pc's
#                                Libs: FFTW's thread support, FFTW3::threads below
#   KESTRUNE_DEPENDENCY_PUBLIC   the targets that the users of the public headers compile with
#   KESTRUNE_DEPENDENCY_PRIVATE  the targets only the library's own sources compile with (a static
#                                library's users link them all the same)
macro(kestrune_dependency_facts)
  set(KESTRUNE_DEPENDENCY_SOURCES pkg/convolve/fftw.cpp)
  set(KESTRUNE_DEPENDENCY_MODULES FFTW3=fftw3 SOXR=soxr SLEEF=sleef)
  set(KESTRUNE_DEPENDENCY_PC_LIBS -lfftw3_threads)
  set(KESTRUNE_DEPENDENCY_PUBLIC tl::expected Threads::Threads)
  set(KESTRUNE_DEPENDENCY_PRIVATE FFTW3::threads PkgConfig::FFTW3 PkgConfig::SOXR PkgConfig::SLEEF)
endmacro()

# kestrune_find_dependencies(MISSING [QUIET]) finds every dependency and defines the imported
# targets above, where they are not defined yet. MISSING is set to a sentence naming the first
# dependency not found, or to an empty string when all are there.
function(kestrune_find_dependencies missing)
  cmake_parse_arguments(PARSE_ARGV 1 arg "QUIET" "" "")
  set(quiet)
  if(arg_QUIET)
    set(quiet QUIET)
  endif()
  set(${missing} "" PARENT_SCOPE)
  kestrune_dependency_facts()

  # Debian's FFTW, libsoxr and SLEEF ship no CMake package: pkg-config finds them.
  find_package(PkgConfig ${quiet})
  if(NOT PKG_CONFIG_FOUND)
    set(${missing} "kestrune needs pkg-config, which was not found" PARENT_SCOPE)
    return()
  endif()
  foreach(module IN LISTS KESTRUNE_DEPENDENCY_MODULES)
    string(REPLACE "=" ";" module ${module})
    list(GET module 0 prefix)
    list(GET module 1 name)
    if(NOT TARGET PkgConfig::${prefix})
      pkg_check_modules(${prefix} ${quiet} IMPORTED_TARGET ${name})
    endif()
    if(NOT TARGET PkgConfig::${prefix})
      set(${missing} "kestrune needs the pkg-config module ${name}, which was not found" PARENT_SCOPE)
      return()
    endif()
  endforeach()

  # FFTW's thread support ships as a separate library beside libfftw3, without a pkg-config file.
  if(NOT TARGET FFTW3::threads)
    find_library(KESTRUNE_FFTW3_THREADS_LIBRARY fftw3_threads HINTS ${FFTW3_LIBRARY_DIRS})
    if(NOT KESTRUNE_FFTW3_THREADS_LIBRARY)
      set(${missing} "kestrune needs FFTW's thread library (libfftw3_threads), which was not found"
          PARENT_SCOPE)
      return()
    endif()
    add_library(FFTW3::threads UNKNOWN IMPORTED)
    set_target_properties(FFTW3::threads PROPERTIES IMPORTED_LOCATION ${KESTRUNE_FFTW3_THREADS_LIBRARY}
                                                    INTERFACE_LINK_LIBRARIES PkgConfig::FFTW3)
  endif()

  find_package(Threads ${quiet})
  if(NOT TARGET Threads::Threads)
    set(${missing} "kestrune needs the system's thread library, which was not found" PARENT_SCOPE)
    return()
  endif()
  # tl::expected, which the public headers' Expected<T> is, ships a CMake package.
  if(NOT TARGET tl::expected)
    find_package(tl-expected ${quiet} CONFIG)
  endif()
  if(NOT TARGET tl::expected)
    set(${missing} "kestrune needs tl::expected (the CMake package tl-expected), which was not found"
        PARENT_SCOPE)
    return()
  endif()
endfunction()

# What the pkg-config file and the kestrune-dev package say of the dependencies (the build's
# part only), set in the caller's scope:
#   KESTRUNE_PC_REQUIRES           kestrune.pc's Requires
#   KESTRUNE_PC_LIBS               the words of kestrune.pc's Libs after -lkestrune, each after a
#                                  space
#   KESTRUNE_DEB_DEVELOPMENT_DEPENDS  kestrune-dev's Depends: the "link" lines of
#                                  tools/debian-packages, in their order
macro(kestrune_dependency_packaging)
  kestrune_dependency_facts()
  set(KESTRUNE_PC_REQUIRES)
  foreach(_kestrune_module IN LISTS KESTRUNE_DEPENDENCY_MODULES)
    string(REGEX REPLACE "^[^=]*=" "" _kestrune_module ${_kestrune_module})
    list(APPEND KESTRUNE_PC_REQUIRES ${_kestrune_module})
  endforeach()
  list(JOIN KESTRUNE_PC_REQUIRES " " KESTRUNE_PC_REQUIRES)
  set(KESTRUNE_PC_LIBS)
  foreach(_kestrune_lib IN LISTS KESTRUNE_DEPENDENCY_PC_LIBS)
    string(APPEND KESTRUNE_PC_LIBS " ${_kestrune_lib}")
  endforeach()

  set(_kestrune_packages_file ${PROJECT_SOURCE_DIR}/tools/debian-packages)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kestrune_packages_file})
  file(STRINGS ${_kestrune_packages_file} _kestrune_lines REGEX "^link ")
  set(KESTRUNE_DEB_DEVELOPMENT_DEPENDS)
  foreach(_kestrune_line IN LISTS _kestrune_lines)
    if(NOT _kestrune_line MATCHES "^link ([a-z0-9][a-z0-9.+-]+)$")
      message(FATAL_ERROR "tools/debian-packages: not a line \"link PACKAGE\": ${_kestrune_line}")
    endif()
    list(APPEND KESTRUNE_DEB_DEVELOPMENT_DEPENDS ${CMAKE_MATCH_1})
  endforeach()
  if(NOT KESTRUNE_DEB_DEVELOPMENT_DEPENDS)
    message(FATAL_ERROR "tools/debian-packages names no \"link\" package")
  endif()
  list(JOIN KESTRUNE_DEB_DEVELOPMENT_DEPENDS ", " KESTRUNE_DEB_DEVELOPMENT_DEPENDS)
endmacro()
