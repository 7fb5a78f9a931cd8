# Read by cpack before each package it makes (CPACK_PROJECT_CONFIG_FILE, cmake/Install.cmake).
# The source package is made of the files git tracks, listed when it is made: whatever else a
# clone holds (an untracked file with a token in it, what .gitignore names) stays out.
if(NOT CPACK_INSTALLED_DIRECTORIES STREQUAL "${CPACK_TAVILON_SOURCE_TREE};/")
  return()
endif()
file(REMOVE_RECURSE ${CPACK_TAVILON_SOURCE_TREE})
file(MAKE_DIRECTORY ${CPACK_TAVILON_SOURCE_TREE})
execute_process(
  COMMAND git -C ${CPACK_TAVILON_SOURCE_DIR} ls-files -z
  COMMAND tar -C ${CPACK_TAVILON_SOURCE_DIR} --null --no-recursion -T - -c
  COMMAND tar -x -C ${CPACK_TAVILON_SOURCE_TREE}
  RESULTS_VARIABLE results
  ERROR_VARIABLE errors)
if(NOT results MATCHES "^0;0;0$")
  message(FATAL_ERROR "The source package is made of the files git tracks in "
                      "${CPACK_TAVILON_SOURCE_DIR}, which could not be copied:\n${errors}")
endif()
