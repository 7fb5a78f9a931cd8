# For the lock checks' scripts (cmake -DBUILD_DIR=<build folder> -P <script>): build a target that
# clang's lock analysis must let through, or one it must refuse.

# Fails, saying `why` and the build's output, unless `target` builds.
function(lock_check_builds target why)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${why}:\n${out}")
  endif()
endfunction()

# Fails, saying `why` and the build's output, when `target` builds; else sets `output_var` to the
# build's output, for the refusals the caller looks for.
function(lock_check_refused target output_var why)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(code EQUAL 0)
    message(FATAL_ERROR "${why}:\n${out}")
  endif()
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()
