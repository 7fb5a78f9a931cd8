# One monitor tick on a 1,000-peer tailnet from the fake tool, against Python's json.loads.
if(TARGET tv_engine AND TARGET tv_test_support)
  add_executable(engine_bench ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cc)
  target_link_libraries(engine_bench PRIVATE tv_engine tv_test_support benchmark::benchmark)
endif()
