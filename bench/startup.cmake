# The start-up benchmark (startup.py) runs the test build; its reference is a minimal GTK tray
# program, built where GTK 3 and the Ayatana indicator are installed.
pkg_check_modules(TRAY_REFERENCE QUIET IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1)
if(TRAY_REFERENCE_FOUND)
  add_executable(tray_reference ${CMAKE_CURRENT_SOURCE_DIR}/tray_reference.c)
  target_link_libraries(tray_reference PRIVATE PkgConfig::TRAY_REFERENCE)
endif()
