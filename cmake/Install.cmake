# Installation of the command, its manual page and README, the library for other C++ programs
# (find_package(kestrune) -> kestrune::kestrune), and the Debian package made by CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The command and what a user reads about it.
install(TARGETS kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/kestrune.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# The library. Its headers go under include/kestrune/ so that consumers keep writing
# #include "pkg/wav/wav.h" without a top-level "pkg" directory in the system include path.
set(KESTRUNE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kestrune)
set(KESTRUNE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrune)
set_target_properties(kestrune_lib PROPERTIES OUTPUT_NAME kestrune EXPORT_NAME kestrune)
set_target_properties(kestrune_sanitizers PROPERTIES EXPORT_NAME sanitizers)
target_include_directories(kestrune_lib PUBLIC $<INSTALL_INTERFACE:${KESTRUNE_INSTALL_INCLUDEDIR}>)
target_link_libraries(kestrune_lib PUBLIC $<INSTALL_INTERFACE:tl::expected>)
add_library(kestrune::kestrune ALIAS kestrune_lib)

file(GLOB KESTRUNE_BASE_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pkg/base/*.h)
install(FILES ${KESTRUNE_BASE_HEADERS}
        DESTINATION ${KESTRUNE_INSTALL_INCLUDEDIR}/pkg/base COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/pkg/convolve/convolve.h
        DESTINATION ${KESTRUNE_INSTALL_INCLUDEDIR}/pkg/convolve COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/pkg/wav/wav.h
        DESTINATION ${KESTRUNE_INSTALL_INCLUDEDIR}/pkg/wav COMPONENT development)

# kestrune_sanitizers travels with the library: a library built with ASan or the fuzzer's
# instrumentation can only be linked with the same flags.
install(TARGETS kestrune_lib kestrune_sanitizers EXPORT kestrune-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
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

# Debian packages, made with `cpack -G DEB` in the build directory: kestrune_<version>_amd64.deb
# holds the command, its manual page and README; kestrune-dev_<version>_amd64.deb the library,
# its headers and the CMake package files.
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "kestrune developers")
set(CPACK_PACKAGE_CONTACT "kestrune developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(KESTRUNE_PACKAGE_ABOUT
    "kestrune turns a sine-sweep measurement (the sweep played into a guitar cabinet, an amp, a
room or a piece of gear, and the recording of what came out) into an impulse-response WAV
file for convolution plug-ins and IR loaders, optionally with its minimum-phase version.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY kestrune)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kestrune developers")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives the runtime dependencies (libfftw3-double3, libstdc++6, libc6...) from
# the executable itself, so the package never asks for a -dev package.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kestrune)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME kestrune-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libfftw3-dev, libexpected-dev, pkg-config")
# Each package's Description: the summary line above, then these lines.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${KESTRUNE_PACKAGE_ABOUT}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "The static library and headers behind kestrune, for C++ programs: deconvolution, IR
conditioning and WAV reading and writing, found by CMake with find_package(kestrune) as the
target kestrune::kestrune.")
include(CPack)

if(KESTRUNE_BUILD_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/tools ${PROJECT_BINARY_DIR}/tests/tools)
endif()
