# Benchmarks: every bench/<name>_bench.cpp becomes its own program in
# <build>/bench/, linked with the core and Google Benchmark. `make bench` runs
# them through bench/run.sh.
# scripts/install-deps.sh installs Google Benchmark: its absence is an error,
# not a reason to build without the benchmarks.
find_package(benchmark REQUIRED)
file(GLOB MARLUNE_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src IN LISTS MARLUNE_BENCH_SOURCES)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE marlune_core benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endforeach()
