# The administration API's reader: a device list, and hostile bodies up to the size cap; and the
# page's command arguments against the second JSON library's tree.
if(TARGET tv_api AND TARGET tv_commands)
  add_executable(readers_bench ${CMAKE_CURRENT_SOURCE_DIR}/readers_bench.cc)
  target_link_libraries(readers_bench PRIVATE tv_api tv_commands nlohmann_json::nlohmann_json
                                              benchmark::benchmark)
endif()
