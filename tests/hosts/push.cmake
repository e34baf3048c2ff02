# Pushing gw: the upload, platform names and marker reader, and whole-program pushes to the
# stand-in gw through its upload methods and through a shell in a terminal on it.
palv_add_test(push_gw_test e2e
  SOURCES push_gw_test.cpp
  LIBS palv_hosts_push palv::testkit_gateway palv_testkit_support spdlog::spdlog ZLIB::ZLIB)
target_compile_definitions(push_gw_test PRIVATE PALV_PLATFORM_TARGET="${PALV_PLATFORM_TARGET}")
