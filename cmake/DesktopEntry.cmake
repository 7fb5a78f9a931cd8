# Run while installing: writes the desktop entry with Exec= naming the program under the prefix
# being installed to, quoted as desktop entries require when the path needs it.
function(tavilon_abs out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

tavilon_abs(bindir "${TAVILON_BINDIR}")
tavilon_abs(applications "${TAVILON_APPLICATIONS_DIR}")
set(program "${bindir}/tavilon")
set(TAVILON_EXEC "${program}")
if(program MATCHES "[^A-Za-z0-9/._+-]")
  # Inside quotes a backslash, '"', '`' and '$' are escaped with a backslash, and the key file
  # reader wants every backslash written twice; '%' starts a field code.
  string(REPLACE "\\" "\\\\\\\\" quoted "${program}")
  string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(TAVILON_EXEC "\"${quoted}\"")
endif()

set(entry "$ENV{DESTDIR}${applications}/io.tavilon.Tavilon.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${TAVILON_DESKTOP_IN}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${applications}/io.tavilon.Tavilon.desktop")
