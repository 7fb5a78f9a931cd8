# CPU per monitor pass at 20 peers against a floor that only runs the tool, both on a compiled
# stand-in tool (static, like the real tool, so no loader or shell hides our own cost).
if(TARGET tv_engine AND TARGET tv_tray AND TARGET tv_vpn AND TARGET tv_test_support)
  add_executable(standin_tool ${CMAKE_CURRENT_SOURCE_DIR}/standin_tool.cc)
  target_link_options(standin_tool PRIVATE -static)
  add_executable(pass_bench ${CMAKE_CURRENT_SOURCE_DIR}/pass_bench.cc)
  target_link_libraries(pass_bench PRIVATE tv_engine tv_tray tv_vpn tv_diagnostics tv_api
                                           tv_test_support)
  target_compile_definitions(pass_bench PRIVATE TAVILON_STANDIN="$<TARGET_FILE:standin_tool>")
  add_dependencies(pass_bench standin_tool)
endif()
