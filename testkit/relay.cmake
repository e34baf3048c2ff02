# palv_testkit_relay: the loopback relay server for peer-to-peer tests.
add_library(palv_testkit_relay STATIC relay/relay_server.cpp)
add_library(palv::testkit_relay ALIAS palv_testkit_relay)
target_include_directories(palv_testkit_relay PUBLIC ${PROJECT_SOURCE_DIR}/testkit)
target_link_libraries(palv_testkit_relay PUBLIC palv::flags palv::p2p PRIVATE PkgConfig::SODIUM)
