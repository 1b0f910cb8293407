# Test doubles under tests/fakes, built with the tests.

# --- fake gateway (WebSocket server of the gateway protocol) ---------------
find_package(Boost 1.74 REQUIRED)
add_executable(fake_gateway ${CMAKE_SOURCE_DIR}/tests/fakes/fake_gateway/main.cpp)
target_link_libraries(fake_gateway PRIVATE Boost::boost nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)
set_target_properties(fake_gateway PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fakes)
add_dependencies(unit_tests fake_gateway)
target_compile_definitions(unit_tests PRIVATE
  MARLUNE_FAKE_GATEWAY="${CMAKE_BINARY_DIR}/fakes/fake_gateway"
  MARLUNE_GATEWAY_PEER_PY="${CMAKE_SOURCE_DIR}/tests/fakes/gateway_peer.py")
# --- end fake gateway ------------------------------------------------------
