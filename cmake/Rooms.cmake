# Each room of src/ is one static library built from the *.cc files of its folder
# (and of linux/ below it, for the platform room). Tests of a room are one executable.

# tavilon_room(NAME [SOURCES files...] [DEPS targets...])
# Without SOURCES, every *.cc of the current folder except main.cc.
function(tavilon_room name)
  cmake_parse_arguments(R "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT R_SOURCES)
    file(GLOB R_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER R_SOURCES EXCLUDE REGEX "/main\\.cc$")
  endif()
  add_library(${name} STATIC ${R_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${R_DEPS})
endfunction()

# tavilon_test(NAME [SOURCES files...] [DEPS targets...] [LABELS labels...])
# Without SOURCES, every *_test.cc of the current folder. The label "concurrency" also runs
# the tests under ThreadSanitizer.
function(tavilon_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # ctest starts the program once per case. As a position-independent executable the loader
  # first applies its relocations, millions of them under the sanitizers (their per-check
  # data), which was half of each start's CPU time under ASan; a fixed address has none.
  target_link_options(${name} PRIVATE -no-pie)
  if(TARGET tv_test_pch)
    target_precompile_headers(${name} REUSE_FROM tv_test_pch)
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  # Cases are named by their name generators; the printed parameter stays out of ctest's names.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
endfunction()

# Adds the listed subfolders in their order.
function(tavilon_add_subdirectories)
  foreach(dir ${ARGN})
    add_subdirectory(${dir})
  endforeach()
endfunction()
