# Helpers shared by the core modules.
#
#   zelm_module(<name> SOURCES a.cpp ... [DEPS zelm_json ...] [LIBS CURL::libcurl ...])
#     builds the static library zelm_<name> from core/<name>; its public headers
#     are included as "<name>/<name>.hpp" (the include root is core/).
#
#   zelm_module_test(<name> SOURCES x_test.cpp ... [DEPS ...] [RUNNERS r ...] [DESKTOP])
#     builds <name>_test, linked to zelm_<name>, the shared test helpers
#     (zelm_testing) and GoogleTest, labelled "core"
#     so the sanitizer builds can run just the core tests. Each runner is a
#     program of testing/<r>.cpp that the test starts (and kills), linked to
#     the module and found through ZELM_<R>; DESKTOP builds the fake desktop
#     services first.

get_filename_component(ZELM_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

function(zelm_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(zelm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zelm_${name} PUBLIC ${ZELM_ROOT}/core)
  target_link_libraries(zelm_${name} PUBLIC ${ARG_DEPS} nlohmann_json::nlohmann_json Threads::Threads
                        PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY ZELM_CORE_MODULES zelm_${name})
endfunction()

function(zelm_module_test name)
  cmake_parse_arguments(ARG "DESKTOP" "" "SOURCES;DEPS;RUNNERS" ${ARGN})
  if(NOT ZELM_BUILD_TESTS)
    return()
  endif()
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE zelm_${name} ${ARG_DEPS} zelm_testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test PROPERTIES LABELS core DISCOVERY_TIMEOUT 60)
  foreach(runner IN LISTS ARG_RUNNERS)
    add_executable(${runner} ${ZELM_ROOT}/testing/${runner}.cpp)
    target_link_libraries(${runner} PRIVATE zelm_${name} zelm_testing)
    add_dependencies(${name}_test ${runner})
    string(TOUPPER ${runner} variable)
    target_compile_definitions(${name}_test PRIVATE ZELM_${variable}="$<TARGET_FILE:${runner}>")
  endforeach()
  if(ARG_DESKTOP AND TARGET fake_desktop)
    add_dependencies(${name}_test fake_desktop)
  endif()
endfunction()
