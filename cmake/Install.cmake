# Installing and packing: the program, its web view module, and what a desktop needs to list it
# (desktop entry, icon, AppStream metainfo), its manual page and copyright file. The automation
# build is for tests and stays out.
include(GNUInstallDirs)

set(TAVILON_MAINTAINER "Tavilon maintainers <maintainers@tavilon.invalid>"
    CACHE STRING "The package's maintainer: a name and a mail address")
set(TAVILON_COPYRIGHT_HOLDER "The Tavilon authors"
    CACHE STRING "Who holds the copyright, as the copyright file names it")
option(TAVILON_INSTALL_STRIPPED "cmake --install strips the program and its module" ON)

# One folder below the private library folder: CPack adds ldconfig calls to the package for any
# shared object directly in (a folder of) /usr/lib, and this module is nobody's library.
set(tavilon_module_dir ${CMAKE_INSTALL_LIBDIR}/tavilon/modules)
# The program looks for its module from its own folder, so the tree works under any prefix.
file(RELATIVE_PATH module_dir_from_program ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${tavilon_module_dir})
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/platform/linux/web_view_loader.cc
  DIRECTORY ${PROJECT_SOURCE_DIR}/src/platform
  PROPERTIES COMPILE_DEFINITIONS "TAVILON_MODULE_DIR=\"${module_dir_from_program}\"")
# And its icon, for a tree installed where no icon theme looks.
set(tavilon_icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
file(RELATIVE_PATH icon_dir_from_program ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${tavilon_icon_dir})
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/platform/linux/app_icon.cc
  DIRECTORY ${PROJECT_SOURCE_DIR}/src/platform
  PROPERTIES COMPILE_DEFINITIONS "TAVILON_ICON_DIR=\"${icon_dir_from_program}\"")

# Unstripped, the program is about thirty times its stripped size. `cmake --install --strip`
# asks for the same; this makes it the default.
if(TAVILON_INSTALL_STRIPPED)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")
endif()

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
install(FILES ${PROJECT_SOURCE_DIR}/data/io.tavilon.Tavilon.svg DESTINATION ${tavilon_icon_dir})
install(FILES ${PROJECT_SOURCE_DIR}/data/io.tavilon.Tavilon.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The Debian package's version: the project's, as packed for the first time.
set(TAVILON_DEB_RELEASE 1)
set(TAVILON_DEB_VERSION ${PROJECT_VERSION}-${TAVILON_DEB_RELEASE})

# Text files go in compressed, as Debian wants them: gzip -9n, which keeps no name or time. Their
# dates are filled in when the build makes them (cmake/Dated.cmake), not here: a configure that
# changes nothing else then leaves them as they are, and the build that follows has no work.
set(tavilon_data_dir ${PROJECT_BINARY_DIR}/data)
set(TAVILON_MAN_DATE "@TAVILON_MAN_DATE@")
set(TAVILON_CHANGELOG_DATE "@TAVILON_CHANGELOG_DATE@")
function(tavilon_gzipped template name)
  set(undated ${tavilon_data_dir}/${name}.undated)
  configure_file(${template} ${undated} @ONLY)
  add_custom_command(
    OUTPUT ${tavilon_data_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -DUNDATED=${undated} -DDATED=${tavilon_data_dir}/${name}
            -P ${PROJECT_SOURCE_DIR}/cmake/Dated.cmake
    COMMAND sh -c "gzip -9n -c '${name}' > '${name}.gz'"
    WORKING_DIRECTORY ${tavilon_data_dir}
    DEPENDS ${undated} ${PROJECT_SOURCE_DIR}/cmake/Dated.cmake
    VERBATIM)
endfunction()
tavilon_gzipped(${PROJECT_SOURCE_DIR}/data/tavilon.1.in tavilon.1)
tavilon_gzipped(${PROJECT_SOURCE_DIR}/data/changelog.Debian.in changelog.Debian)
add_custom_target(tavilon-install-data ALL
                  DEPENDS ${tavilon_data_dir}/tavilon.1.gz ${tavilon_data_dir}/changelog.Debian.gz)
# A build of the program alone is ready to install too.
add_dependencies(tavilon tavilon-install-data)
configure_file(${PROJECT_SOURCE_DIR}/data/copyright.in ${tavilon_data_dir}/copyright @ONLY)

install(FILES ${tavilon_data_dir}/tavilon.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${tavilon_data_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Only the package has a Debian changelog; a plain install leaves it out.
install(FILES ${tavilon_data_dir}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

# cpack -G DEB: the libraries the program, its module and its HTTP helper link come from
# dpkg-shlibdeps. The helper needs libcurl's options for https-only redirects, which came with
# 7.85, a newer version than the one its symbols ask for.
set(CPACK_PACKAGE_NAME tavilon)
set(CPACK_PACKAGE_VENDOR Tavilon)
set(CPACK_PACKAGE_CONTACT "${TAVILON_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVILON_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Tray program that sends your internet traffic through your own Tailscale gateway")
# Short lines: the package's description shows them as they are.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Tavilon lets the computers of a tailnet send their internet traffic\n"
  "privately through one always-on computer over Tailscale: host mode shares\n"
  "this computer's connection as a gateway, client mode connects to one and\n"
  "keeps the link.")
# The package installs under /usr, DEB's own prefix. (Set here, it would apply to the source
# package too, whose files would then all lie under usr/.)
set(CPACK_STRIP_FILES ON)
# One package of both components: the program's files and the Debian changelog.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAVILON_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0) | libcurl4t64")
# pkexec is its own package from Debian 12 on; policykit-1 carries it before.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tailscale, pkexec | policykit-1")
# Stock GNOME shows no tray icons without it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnome-shell-extension-appindicator)

# `--target package_source`: the files git tracks, copied to a folder of their own by
# cmake/SourceTree.cmake as cpack makes the package.
set(CPACK_TAVILON_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_TAVILON_SOURCE_TREE ${PROJECT_BINARY_DIR}/source-package)
set(CPACK_SOURCE_INSTALLED_DIRECTORIES "${CPACK_TAVILON_SOURCE_TREE};/")
set(CPACK_SOURCE_IGNORE_FILES "")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/SourceTree.cmake)
include(CPack)
