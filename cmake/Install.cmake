# `cmake --install <build> [--prefix <folder>]` (default /usr/local, e.g. --prefix ~/.local for one
# user): the program, its launcher entry, its icon in the hicolor theme and the README.
include(GNUInstallDirs)

install(TARGETS kestro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestro)
install(FILES ${PROJECT_SOURCE_DIR}/data/icons/kestro.svg
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
foreach(size 16 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/data/icons/kestro-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps RENAME kestro.png)
endforeach()

# The launcher entry is named after the application id, taken from the header the program uses.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/platform/desktop/application_id.hpp KESTRO_APPLICATION_ID
  REGEX "applicationId = \"[^\"]+\"")
string(REGEX REPLACE ".*applicationId = \"([^\"]+)\".*" "\\1" KESTRO_APPLICATION_ID "${KESTRO_APPLICATION_ID}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/platform/desktop/application_id.hpp)
if(NOT KESTRO_APPLICATION_ID MATCHES "^[A-Za-z0-9_.-]+$")
  message(FATAL_ERROR "No application id found in src/platform/desktop/application_id.hpp")
endif()

# The launcher names the installed program by its full path, known only once the prefix is:
# written at install time.
install(CODE "
  set(KESTRO_LAUNCHER_TEMPLATE \"${PROJECT_SOURCE_DIR}/data/launcher.desktop.in\")
  set(KESTRO_APPLICATION_ID \"${KESTRO_APPLICATION_ID}\")
  set(KESTRO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(KESTRO_VERSION \"${PROJECT_VERSION}\")
  set(KESTRO_APPLICATIONS_DIR \"${CMAKE_INSTALL_DATAROOTDIR}/applications\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallLauncher.cmake\")
")
