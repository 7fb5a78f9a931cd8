# Writes a copy of child.cc with a read of the children's table put before or after the line of
# end_children_for_good that takes the table's mutex for good.
# cmake -DSOURCE=<child.cc> -DOUTPUT=<copy> -DWHERE=before|after -P variant.cmake
set(hold "  hold_for_good(table.mutex);\n")
set(read "  (void)table.running.size();\n")
file(READ ${SOURCE} text)
string(FIND "${text}" "${hold}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} no longer takes the table's mutex with:\n${hold}")
endif()
if(WHERE STREQUAL "before")
  string(REPLACE "${hold}" "${read}${hold}" text "${text}")
else()
  string(REPLACE "${hold}" "${hold}${read}" text "${text}")
endif()
file(WRITE ${OUTPUT} "${text}")
