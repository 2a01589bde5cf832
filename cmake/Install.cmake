# Installation of the command, its manual page, bash completion and README, the library for other
# C++ programs (find_package(kestrune) -> kestrune::kestrune, or pkg-config kestrune), and the
# Debian packages made by CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# On a multiarch system the library, its CMake package and its pkg-config file go under
# lib/<triplet> whatever the prefix, where Debian's tools (the cross-compiling ones too) look,
# unless CMAKE_INSTALL_LIBDIR names another place than plain "lib".
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(KESTRUNE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(KESTRUNE_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()

set(KESTRUNE_MAINTAINER "kestrune maintainers <maintainers@kestrune.invalid>")

# Compressed documents, as Debian installs them and man and zless read them: gzip -9n gives the
# same bytes on every build (no name, no time stamp in the header).
find_program(KESTRUNE_GZIP gzip REQUIRED)
set(KESTRUNE_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
set(KESTRUNE_MANPAGE_GZ ${KESTRUNE_DOC_DIR}/kestrune.1.gz)
set(KESTRUNE_PLOT_MANPAGE_GZ ${KESTRUNE_DOC_DIR}/kestrune-plot.1.gz)
set(KESTRUNE_CHANGELOG_GZ ${KESTRUNE_DOC_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${KESTRUNE_MANPAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/kestrune.1 ${KESTRUNE_DOC_DIR}/kestrune.1
  COMMAND ${KESTRUNE_GZIP} -9nf ${KESTRUNE_DOC_DIR}/kestrune.1
  DEPENDS ${PROJECT_SOURCE_DIR}/kestrune.1
  COMMENT "Compressing the manual page" VERBATIM)
add_custom_command(
  OUTPUT ${KESTRUNE_PLOT_MANPAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/tools/kestrune-plot.1
          ${KESTRUNE_DOC_DIR}/kestrune-plot.1
  COMMAND ${KESTRUNE_GZIP} -9nf ${KESTRUNE_DOC_DIR}/kestrune-plot.1
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/kestrune-plot.1
  COMMENT "Compressing the plot tool's manual page" VERBATIM)
add_custom_command(
  OUTPUT ${KESTRUNE_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/deb/changelog
          ${KESTRUNE_DOC_DIR}/changelog
  COMMAND ${KESTRUNE_GZIP} -9nf ${KESTRUNE_DOC_DIR}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog
  COMMENT "Compressing the changelog" VERBATIM)
add_custom_target(kestrune_docs ALL
                  DEPENDS ${KESTRUNE_MANPAGE_GZ} ${KESTRUNE_PLOT_MANPAGE_GZ} ${KESTRUNE_CHANGELOG_GZ})
# Built with the command, so that `cmake --install` works after building the kestrune target alone.
add_dependencies(kestrune kestrune_docs)

# The copyright file in Debian's machine-readable format, its licence text taken from LICENSE
# (from "Permission is hereby granted" on, each line indented, empty lines as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE KESTRUNE_LICENSE)
string(FIND "${KESTRUNE_LICENSE}" "Permission is hereby granted" KESTRUNE_LICENSE_START)
if(KESTRUNE_LICENSE_START LESS 0)
  message(FATAL_ERROR "LICENSE does not hold the MIT licence text")
endif()
string(SUBSTRING "${KESTRUNE_LICENSE}" ${KESTRUNE_LICENSE_START} -1 KESTRUNE_LICENSE)
string(STRIP "${KESTRUNE_LICENSE}" KESTRUNE_LICENSE)
string(REPLACE "\n\n" "\n.\n" KESTRUNE_LICENSE "${KESTRUNE_LICENSE}")
string(REPLACE "\n" "\n " KESTRUNE_LICENSE_TEXT " ${KESTRUNE_LICENSE}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/copyright.in ${KESTRUNE_DOC_DIR}/copyright @ONLY)

# The command, the plot tool and what a user reads about them, with the example measurement.
# Each package's documentation directory holds the copyright file and the changelog.
install(TARGETS kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/plot-ir DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME kestrune-plot COMPONENT runtime)
install(FILES ${KESTRUNE_MANPAGE_GZ} ${KESTRUNE_PLOT_MANPAGE_GZ}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/examples/sweep.wav ${PROJECT_SOURCE_DIR}/examples/recorded.wav
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/kestrune
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)
# The installed README is the one written for an installed command (the source tree's opens with
# building it); the measuring guide goes beside it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.installed.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME README.md COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/doc/measuring.md ${KESTRUNE_DOC_DIR}/copyright
              ${KESTRUNE_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${KESTRUNE_DOC_DIR}/copyright ${KESTRUNE_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrune-dev COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/examples/consumer/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/examples/consumer/ir_peak.cpp
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrune-dev/examples/consumer COMPONENT development)

# The library. Its public headers are those of include/kestrune/ (signals, errors, logging,
# the signal functions, WAV files), installed as they are so that consumers write
# #include "kestrune/wav.h" whether they build against the source tree or an installed one. The
# headers under pkg/ are the library's own and are not installed.
set(KESTRUNE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(KESTRUNE_INSTALL_CMAKEDIR ${KESTRUNE_INSTALL_LIBDIR}/cmake/kestrune)
set_target_properties(kestrune_lib PROPERTIES OUTPUT_NAME kestrune EXPORT_NAME kestrune)
set_target_properties(kestrune_sanitizers PROPERTIES EXPORT_NAME sanitizers)
target_include_directories(kestrune_lib PUBLIC $<INSTALL_INTERFACE:${KESTRUNE_INSTALL_INCLUDEDIR}>)
add_library(kestrune::kestrune ALIAS kestrune_lib)

set(KESTRUNE_PUBLIC_HEADERS convolve.h expected.h log.h signal.h wav.h)
list(TRANSFORM KESTRUNE_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/kestrune/)
install(FILES ${KESTRUNE_PUBLIC_HEADERS}
        DESTINATION ${KESTRUNE_INSTALL_INCLUDEDIR}/kestrune COMPONENT development)

# kestrune_sanitizers travels with the library: a library built with ASan or the fuzzer's
# instrumentation can only be linked with the same flags.
install(TARGETS kestrune_lib kestrune_sanitizers EXPORT kestrune-targets
        ARCHIVE DESTINATION ${KESTRUNE_INSTALL_LIBDIR} COMPONENT development)
install(EXPORT kestrune-targets NAMESPACE kestrune:: DESTINATION ${KESTRUNE_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestrune-config.cmake.in
                              ${PROJECT_BINARY_DIR}/kestrune-config.cmake
                              INSTALL_DESTINATION ${KESTRUNE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrune-config-version.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestrune-config.cmake
              ${PROJECT_BINARY_DIR}/kestrune-config-version.cmake
        DESTINATION ${KESTRUNE_INSTALL_CMAKEDIR} COMPONENT development)
# The package finds the library's dependencies as the build did.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/Dependencies.cmake DESTINATION ${KESTRUNE_INSTALL_CMAKEDIR}
        RENAME kestrune-dependencies.cmake COMPONENT development)

# pkg-config file for programs built without CMake. The library is static, so everything it
# links against is in Libs and Requires (cmake/Dependencies.cmake says what that is). Its prefix is the one installed to, written when the
# file is installed (`cmake --install --prefix P` gives P, the Debian package /usr), so that
# pkg-config prints plain paths.
if(IS_ABSOLUTE "${KESTRUNE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "kestrune.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR "
                      "relative to the install prefix")
endif()
# A library built with the sanitizers links only with the same flags.
set(KESTRUNE_PC_SANITIZER_CFLAGS)
set(KESTRUNE_PC_SANITIZER_LIBS)
foreach(flag IN LISTS KESTRUNE_SANITIZER_COMPILE_FLAGS)
  string(APPEND KESTRUNE_PC_SANITIZER_CFLAGS " ${flag}")
endforeach()
foreach(flag IN LISTS KESTRUNE_SANITIZER_LINK_FLAGS)
  string(APPEND KESTRUNE_PC_SANITIZER_LIBS " ${flag}")
endforeach()
kestrune_dependency_packaging()
set(KESTRUNE_PC_PREFIX "@KESTRUNE_PC_PREFIX@")  # kept for the install step to fill in
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrune.pc.in ${PROJECT_BINARY_DIR}/kestrune.pc.in @ONLY)
install(CODE "
  set(KESTRUNE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(REGEX REPLACE \"/+$\" \"\" KESTRUNE_PC_PREFIX \"\${KESTRUNE_PC_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/kestrune.pc.in\" \"${PROJECT_BINARY_DIR}/pc/kestrune.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KESTRUNE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pc/kestrune.pc\")" COMPONENT development)

# Debian packages, made with `cpack -G DEB` in the build directory: kestrune_<version>_amd64.deb
# holds the command, its manual page, completion and README; kestrune-dev_<version>_amd64.deb the
# library, its headers, the CMake package and the pkg-config file. The command is stripped and
# no debug-symbol package is made (Release builds carry no debug information).
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "the kestrune authors")
set(CPACK_PACKAGE_CONTACT "${KESTRUNE_MAINTAINER}")
# Each package's Description opens with a summary of its own (CPACK_DEBIAN_<COMPONENT>_DESCRIPTION
# below). CPack puts the package-wide summary before every component's description unless it is
# CPack's own default, so the default it is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_INSTALL_DIRECTORY kestrune)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The packages are installed under a staging DESTDIR with the prefix /usr, so that the files
# written at install time (kestrune.pc) name /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRUNE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives the runtime dependencies (the shared libraries' packages, libstdc++6,
# libc6...) from the executable itself, so the package never asks for a -dev package.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kestrune)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# kestrune-plot is a Python 3 script: it prints its figures with numpy and draws with matplotlib.
# sox is what every workflow in the documentation cuts, converts and checks recordings with.
# matplotlib is only suggested: its own recommendations pull in some 130 packages (a compiler
# among them), and only the picture needs it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "sox, python3-numpy")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "python3-matplotlib")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME kestrune-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# What a program linking the static library needs: the headers and linkable libraries of its
# dependencies, and pkg-config, through which the CMake package finds them (the "link" lines of
# tools/debian-packages).
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${KESTRUNE_DEB_DEVELOPMENT_DEPENDS}")
# Each package's Description: its summary line, then the lines below it (at most 80 columns
# each, as Debian's tools show them).
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "turn a sine-sweep measurement into an impulse response
kestrune turns a sine-sweep measurement (the sweep played into a guitar
cabinet, an amp, a room or a piece of gear, and the recording of what came
out) into an impulse-response WAV file for convolution plug-ins and IR
loaders, optionally with its minimum-phase version. kestrune-plot shows where
an IR starts and peaks, prints the sox command that cuts its pre-delay, and
draws it.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "C++ library for making impulse responses from sweep measurements
The static library and headers behind kestrune, for C++ programs:
deconvolution, IR conditioning and WAV reading and writing. CMake finds it
with find_package(kestrune) as the target kestrune::kestrune, other build
systems with pkg-config kestrune.")
include(CPack)
