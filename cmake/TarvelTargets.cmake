# Helpers that give every project target the same warnings and test wiring.

# Strict warnings for the project's own code only (see TarvelSanitize.cmake
# for the few a sanitized build leaves as warnings).
function(tarvel_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror ${TARVEL_SANITIZER_NO_ERROR})
endfunction()

set(TARVEL_UNITY_BATCH 8 CACHE STRING "Library files compiled together in one unit")

# A test's own code needs no speed: in an optimised build it compiles at -O1,
# nearly twice as fast as -O2, while the libraries it tests keep the build's
# level. Sanitized builds keep their own, lower, level. On test code g++ 12
# reports false uninitialised reads in std::optional (its destructor at -O1,
# a moved-from optional shared_ptr of the storage views when test files are
# compiled together) and, at -O1, a false mismatched delete on Asio's
# coroutine frames. The sanitized suite checks every real read and
# deallocation, and the libraries keep both warnings as errors.
function(tarvel_test_code_level target)
  target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  if(NOT TARVEL_SANITIZE)
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Release>:-O1;-Wno-mismatched-new-delete>")
  endif()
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
  # Most of a library file's compile time is parsing the same Asio, Beast,
  # json and spdlog headers as its neighbours: compiled a few at a time in one
  # unit, a library costs about half the CPU. Helpers in a file's unnamed
  # namespace therefore need names of their own within the library.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARVEL_UNITY_BATCH})
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
endfunction()

set(TARVEL_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together in one unit (0: all of a program's)")

# tarvel_test(<name> SOURCES ... [OWN_UNIT ...] [DEPS ...] [TIMEOUT seconds])
# One GoogleTest executable per component, registered with CTest; TIMEOUT
# bounds each of its tests (CTest's default otherwise). OWN_UNIT sources are
# compiled alone, outside the unity units: files whose unnamed-namespace
# helpers share a name with another test file's.
function(tarvel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;OWN_UNIT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_OWN_UNIT})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarvel_test_main GTest::gtest GTest::gmock)
  tarvel_strict(${name})
  # The test files of a component share most of their headers and template
  # instances: compiled a few at a time in one unit, they cost far less CPU.
  # The batch stays small so a compile error still points at few files.
  # g++ takes the files of a unit for headers and then warns about every
  # template instance on a type of a file's unnamed namespace.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARVEL_TEST_UNITY_BATCH})
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  tarvel_test_code_level(${name})
  set_source_files_properties(${ARG_OWN_UNIT} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(ARG_TIMEOUT)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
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

# tarvel_fuzz_target(<name> SOURCES ... [DEPS ...] [MAX_LEN bytes])
# A fuzz target for a decoder of outside input. SOURCES define the entry
# point of "tarvel_fuzz/fuzz.h" (LLVMFuzzerTestOneInput). Seeds, valid
# inputs the mutations start from, go in fuzz/corpus/<name>/ (one file each);
# an optional dictionary of tokens in fuzz/dict/<name>.dict. Builds the
# program fuzz_<name> (see fuzz/README.md for its options) and registers a
# CTest case that replays the seeds and a few hundred mutations of them.
# MAX_LEN bounds the inputs made (default 4096). scripts/fuzz.sh runs every
# target this defines.
function(tarvel_fuzz_target name)
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  set(root ${PROJECT_SOURCE_DIR}/fuzz)
  add_executable(fuzz_${name} ${ARG_SOURCES} ${root}/driver/src/target_config.cpp)
  target_link_libraries(fuzz_${name} PRIVATE tarvel_fuzz_driver ${ARG_DEPS})
  target_compile_definitions(fuzz_${name} PRIVATE
    TARVEL_FUZZ_CORPUS="${root}/corpus/${name}"
    TARVEL_FUZZ_DICTIONARY="${root}/dict/${name}.dict"
    TARVEL_FUZZ_MAX_LEN=${ARG_MAX_LEN})
  tarvel_strict(fuzz_${name})
  # Outside the sanitized build a target only replays its seeds as a test.
  tarvel_test_code_level(fuzz_${name})
  add_test(NAME fuzz_${name}.seeds COMMAND fuzz_${name} --runs=300)
  set_property(GLOBAL APPEND PROPERTY TARVEL_FUZZ_TARGETS fuzz_${name})
endfunction()
