# Builds the two copies of child.cc that variant.cmake writes: the one that reads the children's
# table before end_children_for_good takes its mutex must fail, named as that read; the one that
# reads it after must build, so the failure is the lock's and not a broken snippet's.
# cmake -DBUILD_DIR=<build folder> -P run.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../lock_check.cmake)
lock_check_builds(child_lock_check_after "A read of the table once its mutex is held does not build")
lock_check_refused(child_lock_check_before out "A read of the table before its mutex is taken built")
if(NOT out MATCHES "reading variable 'running' requires holding mutex 'table.mutex'")
  message(FATAL_ERROR "A read of the table before its mutex is taken was not refused:\n${out}")
endif()
message(STATUS "end_children_for_good is analysed: a read of the table before the lock is refused")
