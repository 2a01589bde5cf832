# Installation of the command.
include(GNUInstallDirs)
install(TARGETS kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
