# libFuzzer targets for the JSON reader and the record decoder (`make fuzz`).
# Needs clang; the core is instrumented for coverage together with ASan and
# UBSan, so every crash or undefined behaviour the fuzzer reaches is caught.
if(NOT MARLUNE_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MARLUNE_FUZZ needs clang (CC=clang CXX=clang++)")
endif()

set(MARLUNE_FUZZ_SANITIZERS "address,undefined")
target_compile_options(marlune_core PRIVATE
  -fsanitize=fuzzer-no-link,${MARLUNE_FUZZ_SANITIZERS} -fno-omit-frame-pointer)
# The unit tests link the instrumented core too.
target_link_options(unit_tests PRIVATE -fsanitize=${MARLUNE_FUZZ_SANITIZERS})

add_custom_target(fuzz_targets)
foreach(name json_parse record_decode zip_read)
  add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE marlune_core)
  target_compile_options(fuzz_${name} PRIVATE
    -fsanitize=fuzzer,${MARLUNE_FUZZ_SANITIZERS} -fno-omit-frame-pointer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,${MARLUNE_FUZZ_SANITIZERS})
  add_dependencies(fuzz_targets fuzz_${name})
endforeach()
