# The administration API's reader: a device list, and hostile bodies up to the size cap.
if(TARGET tv_api)
  add_executable(readers_bench ${CMAKE_CURRENT_SOURCE_DIR}/readers_bench.cc)
  target_link_libraries(readers_bench PRIVATE tv_api benchmark::benchmark)
endif()
