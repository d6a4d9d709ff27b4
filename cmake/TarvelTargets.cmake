# Helpers that give every project target the same warnings and test wiring.

# Strict warnings for the project's own code only (see TarvelSanitize.cmake
# for the few a sanitized build leaves as warnings).
function(tarvel_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror ${TARVEL_SANITIZER_NO_ERROR})
endfunction()

# tarvel_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A component library with public headers under include/.
function(tarvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tarvel_strict(${name})
endfunction()

# tarvel_test(<name> SOURCES ... [DEPS ...])
# One GoogleTest executable per component, registered with CTest.
function(tarvel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarvel_test_main GTest::gtest GTest::gmock)
  tarvel_strict(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# tarvel_benchmark(<name> SOURCES ... [DEPS ...] [OWN_MAIN])
# Built by default, never run by CTest. Linked with the shared benchmark main
# (bench/bench_main.cpp) unless OWN_MAIN is given.
function(tarvel_benchmark name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE tarvel_bench_main)
  endif()
  tarvel_strict(${name})
endfunction()

