# Reading the status and building the gateway list, against Python's json.loads.
if(TARGET tv_tailscale)
  add_executable(status_bench ${CMAKE_CURRENT_SOURCE_DIR}/status_bench.cc)
  target_link_libraries(status_bench PRIVATE tv_tailscale benchmark::benchmark)
endif()
