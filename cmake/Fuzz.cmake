# libFuzzer targets for the readers of what comes from outside (`make fuzz`).
# Needs clang; the core is instrumented for coverage together with ASan and
# UBSan, so every crash or undefined behaviour the fuzzer reaches is caught.
if(NOT MARLUNE_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MARLUNE_FUZZ needs clang (CC=clang CXX=clang++)")
endif()

set(MARLUNE_FUZZ_SANITIZERS "address,undefined")
# Undefined behaviour stops the run like a crash does, instead of printing a
# line the fuzzer would not count.
target_compile_options(marlune_core PRIVATE
  -fsanitize=fuzzer-no-link,${MARLUNE_FUZZ_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
# Everything else that links the instrumented core (the unit tests, the
# benchmarks) needs the sanitizer runtimes too.
target_link_options(marlune_core INTERFACE -fsanitize=${MARLUNE_FUZZ_SANITIZERS})

# Every tests/fuzz/fuzz_<name>.cpp is a target fuzz_<name>; its seed corpus,
# if any, is tests/fuzz/corpus/<name>/. scripts/fuzz.sh runs them.
add_custom_target(fuzz_targets)
file(GLOB MARLUNE_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
foreach(source IN LISTS MARLUNE_FUZZ_SOURCES)
  get_filename_component(target ${source} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" name ${target})
  add_executable(fuzz_${name} ${source})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(fuzz_${name} PRIVATE marlune_core)
  target_compile_options(fuzz_${name} PRIVATE
    -fsanitize=fuzzer,${MARLUNE_FUZZ_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,${MARLUNE_FUZZ_SANITIZERS})
  add_dependencies(fuzz_targets fuzz_${name})
endforeach()
