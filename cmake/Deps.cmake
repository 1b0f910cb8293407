# Libraries the core needs beyond those found in CMakeLists.txt. A module that
# needs another library adds it here, so the core stays one library.

# Header-only: the gateway client's WebSocket (Boost.Beast over Asio). Only
# the headers are named; the imported target would add a definition to every
# file of the core for the sake of a linker Linux does not have.
find_package(Boost 1.74 REQUIRED)
target_include_directories(marlune_core SYSTEM PUBLIC ${Boost_INCLUDE_DIRS})
