# The stand-in gw and wsl.exe programs, and the helper library that tests use to drive them.
# Both programs land in ${CMAKE_BINARY_DIR}/testkit/bin so that a test (or the default run)
# can put that one folder first on PATH.
set(PALV_STANDIN_BIN_DIR ${CMAKE_BINARY_DIR}/testkit/bin)
set(PALV_STANDIN_GW_VERSION "${PROJECT_VERSION}" CACHE STRING
  "Version the stand-in gw reports unless a test overrides it")

add_executable(palv_standin_gw
  gw/main.cpp
  gw/owner_watch.cpp
  gw/options.cpp
  gw/server.cpp
  gw/relay.cpp
  gw/methods.cpp
  gw/gateway.cpp
  gw/store.cpp
  gw/folder_lock.cpp
  gw/process.cpp
  gw/connection.cpp
  gw/sessions.cpp
  gw/agent.cpp
  gw/fs.cpp
  gw/git.cpp
  gw/vantrel.cpp
  gw/skills.cpp
  gw/collab.cpp
  gw/system.cpp
  gw/account.cpp
  gw/p2p.cpp
  gw/pty.cpp
  gw/upload.cpp
)
target_include_directories(palv_standin_gw PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(palv_standin_gw PRIVATE
  PALV_STANDIN_GW_VERSION="${PALV_STANDIN_GW_VERSION}"
  PALV_STANDIN_PLATFORM="${PALV_PLATFORM_TARGET}")
target_link_libraries(palv_standin_gw PRIVATE palv::flags palv_asio nlohmann_json::nlohmann_json
  palv_core_text palv_core_system palv::p2p ZLIB::ZLIB util)
# The method table's one-word kind constants (text, count, object, ...) would shadow the other
# files' names in a unity batch.
set_source_files_properties(gw/methods.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set_target_properties(palv_standin_gw PROPERTIES
  OUTPUT_NAME gw
  RUNTIME_OUTPUT_DIRECTORY ${PALV_STANDIN_BIN_DIR})

add_executable(palv_standin_wsl wsl/main.cpp)
target_link_libraries(palv_standin_wsl PRIVATE palv::flags nlohmann_json::nlohmann_json)
set_target_properties(palv_standin_wsl PROPERTIES
  OUTPUT_NAME wsl.exe
  RUNTIME_OUTPUT_DIRECTORY ${PALV_STANDIN_BIN_DIR})

# palv_testkit_gateway: start and locate the stand-ins, talk to the gw control socket, read
# the record of what the gw received.
add_library(palv_testkit_gateway STATIC
  gateway/child_process.cpp
  gateway/gw_control.cpp
  gateway/standins.cpp
  gw/owner_watch.cpp
)
add_library(palv::testkit_gateway ALIAS palv_testkit_gateway)
target_include_directories(palv_testkit_gateway PUBLIC
  ${PROJECT_SOURCE_DIR}/testkit ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(palv_testkit_gateway PRIVATE
  PALV_STANDIN_BIN_DIR="${PALV_STANDIN_BIN_DIR}"
  PALV_STANDIN_GW_VERSION="${PALV_STANDIN_GW_VERSION}")
target_link_libraries(palv_testkit_gateway PUBLIC palv::flags palv_testkit_support palv_core_process
  nlohmann_json::nlohmann_json)
# Tests that link the helper need the programs it starts.
add_dependencies(palv_testkit_gateway palv_standin_gw palv_standin_wsl)
