# Installing and packing: the program, its web view module, and what a desktop needs to list it
# (desktop entry, icon, AppStream metainfo). The automation build is for tests and stays out.
include(GNUInstallDirs)

set(tavilon_module_dir ${CMAKE_INSTALL_LIBDIR}/tavilon)
# The program looks for its module from its own folder, so the tree works under any prefix.
file(RELATIVE_PATH module_dir_from_program ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/tavilon)
set_source_files_properties(linux/web_view_loader.cc
  DIRECTORY ${PROJECT_SOURCE_DIR}/src/platform
  PROPERTIES COMPILE_DEFINITIONS "TAVILON_MODULE_DIR=\"${module_dir_from_program}\"")

# The HTTP helper is the program's own, run by it alone: a private folder, never on PATH.
set(tavilon_helper_dir ${CMAKE_INSTALL_LIBEXECDIR}/tavilon)
file(RELATIVE_PATH helper_dir_from_program ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tavilon)
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/http/http.cc
  DIRECTORY ${PROJECT_SOURCE_DIR}/src/http
  PROPERTIES COMPILE_DEFINITIONS "TAVILON_FETCH_HELPER_DIR=\"${helper_dir_from_program}\"")

install(TARGETS tavilon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tavilon-webview LIBRARY DESTINATION ${tavilon_module_dir})
install(TARGETS tavilon-fetch RUNTIME DESTINATION ${tavilon_helper_dir})

# The desktop entry names the installed program by its full path, known only when installing
# (cpack installs under a prefix of its own).
install(CODE "
  set(TAVILON_DESKTOP_IN \"${PROJECT_SOURCE_DIR}/data/io.tavilon.Tavilon.desktop.in\")
  set(TAVILON_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TAVILON_APPLICATIONS_DIR \"${CMAKE_INSTALL_DATADIR}/applications\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/DesktopEntry.cmake\")")
install(FILES ${PROJECT_SOURCE_DIR}/data/io.tavilon.Tavilon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/data/io.tavilon.Tavilon.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# cpack -G DEB: the libraries the program and its module link come from dpkg-shlibdeps; libcurl
# is loaded by name when first needed, so no linker sees it.
set(CPACK_PACKAGE_NAME tavilon)
set(CPACK_PACKAGE_VENDOR Tavilon)
set(CPACK_PACKAGE_CONTACT "Tavilon" CACHE STRING "The package's maintainer")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Tray program that sends your internet traffic through your own Tailscale gateway")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Tavilon lets the computers of a tailnet send their internet traffic privately through one "
  "always-on computer over Tailscale: host mode shares this computer's connection as a "
  "gateway, client mode connects to one and keeps the link.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.62.0) | libcurl4t64")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS tailscale)
include(CPack)
