# Builds the two lock-check targets: the calls of calls.cc inside a pass must fail, each named as
# a call made while op_lock is held; the same calls outside a pass must build, so the failure is
# the lock's and not a broken snippet's.
# cmake -DBUILD_DIR=<build folder> -P run.cmake
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/calls.cc calls REGEX "^  (\\(void\\))?[a-z_]+\\(engine")
set(operations "")
foreach(call IN LISTS calls)
  string(REGEX REPLACE "^  (\\(void\\))?([a-z_]+)\\(.*" "\\2" operation "${call}")
  list(APPEND operations ${operation})
endforeach()
list(LENGTH operations count)
if(count EQUAL 0)
  message(FATAL_ERROR "No calls found in calls.cc")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../../lock_check.cmake)
lock_check_builds(lock_check_outside_a_pass "The calls outside a pass do not build")
lock_check_refused(lock_check_in_a_pass inside_out "Operations called while op_lock is held built")
foreach(operation IN LISTS operations)
  if(NOT inside_out MATCHES "cannot call function '${operation}' while op lock 'engine.op_lock' is held")
    message(FATAL_ERROR "${operation} called while op_lock is held was not refused:\n${inside_out}")
  endif()
endforeach()
message(STATUS "Each of ${count} operations called while op_lock is held was refused: ${operations}")
