# The desktop program: the window shell (GTK + WebKitGTK), the embedded page
# and the `marlune` executable. Included when MARLUNE_UNIT_ONLY is off.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(MARLUNE_FRONTEND_DIR "${CMAKE_SOURCE_DIR}/frontend" CACHE PATH "Front-end project whose dist/ is embedded")
set(MARLUNE_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${MARLUNE_GENERATED_DIR}")

# 1. The front-end build, run whenever dist/ is missing or stale.
set(MARLUNE_DIST_STAMP "${CMAKE_BINARY_DIR}/frontend-dist.stamp")
add_custom_target(frontend_dist ALL
  COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${MARLUNE_FRONTEND_DIR} -DSTAMP=${MARLUNE_DIST_STAMP}
          -P ${CMAKE_SOURCE_DIR}/cmake/FrontendBuild.cmake
  BYPRODUCTS ${MARLUNE_DIST_STAMP}
  COMMENT "Checking the front-end build"
  VERBATIM USES_TERMINAL)

# 2. Brotli-compress dist/ into a generated asset table.
add_executable(marlune_embed ${CMAKE_SOURCE_DIR}/src/shell/tools/embed_assets.cpp)
target_link_libraries(marlune_embed PRIVATE PkgConfig::BROTLI)
set(MARLUNE_ASSET_TABLE "${MARLUNE_GENERATED_DIR}/assets_table.cpp")
add_custom_command(
  OUTPUT ${MARLUNE_ASSET_TABLE}
  COMMAND marlune_embed ${MARLUNE_FRONTEND_DIR}/dist ${MARLUNE_ASSET_TABLE}
  DEPENDS marlune_embed ${MARLUNE_DIST_STAMP}
  COMMENT "Embedding the front end"
  VERBATIM)
add_custom_target(marlune_assets DEPENDS ${MARLUNE_ASSET_TABLE})
add_dependencies(marlune_assets frontend_dist)

# 3. The shell's logic (grants, scopes, plug-ins, assets, page script): no
#    GTK here, so it is tested on its own.
#    Each page plug-in has its own file in src/shell/plugins/.
file(GLOB MARLUNE_SHELL_LOGIC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp
     ${CMAKE_SOURCE_DIR}/src/shell/plugins/*.cpp)
list(FILTER MARLUNE_SHELL_LOGIC_SOURCES EXCLUDE REGEX "/gtk_[^/]*\\.cpp$")
add_library(marlune_shell_logic STATIC ${MARLUNE_SHELL_LOGIC_SOURCES})
target_link_libraries(marlune_shell_logic PUBLIC marlune_core PkgConfig::BROTLI)
target_compile_definitions(marlune_shell_logic PRIVATE MARLUNE_VERSION="${PROJECT_VERSION}")

# 4. The program.
file(GLOB MARLUNE_SHELL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk_*.cpp)
add_executable(marlune ${CMAKE_SOURCE_DIR}/src/main.cpp ${MARLUNE_SHELL_GTK_SOURCES} ${MARLUNE_ASSET_TABLE})
add_dependencies(marlune marlune_assets)
target_link_libraries(marlune PRIVATE marlune_shell_logic marlune_core PkgConfig::WEBKIT)

# 5. Tests of the shell's logic. They mirror src/shell under tests/unit/shell
#    but link the shell library and the embedded page, so they are kept out
#    of unit_tests and built into a binary of their own.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB_RECURSE MARLUNE_SHELL_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/shell/*.cpp)
if(MARLUNE_SHELL_TESTS)
  add_executable(shell_tests ${MARLUNE_SHELL_TESTS} ${MARLUNE_ASSET_TABLE})
  add_dependencies(shell_tests marlune_assets)
  target_compile_definitions(shell_tests PRIVATE MARLUNE_DIST_DIR="${MARLUNE_FRONTEND_DIR}/dist")
  target_include_directories(shell_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(shell_tests PRIVATE marlune_shell_logic GTest::gtest GTest::gtest_main)
  gtest_discover_tests(shell_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()

# 6. The bare WebKitGTK program the shell benchmarks compare against.
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/bare_shell.cpp)
  add_executable(bare_shell ${CMAKE_SOURCE_DIR}/bench/bare_shell.cpp ${MARLUNE_ASSET_TABLE}
                 ${CMAKE_SOURCE_DIR}/src/shell/assets.cpp)
  add_dependencies(bare_shell marlune_assets)
  target_include_directories(bare_shell PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(bare_shell PRIVATE PkgConfig::WEBKIT PkgConfig::BROTLI)
endif()
