# palv_testkit_http: scripted loopback HTTP and HTTPS stand-in servers.
add_library(palv_testkit_http STATIC
  http/stand_in.cpp
  http/test_certificate.cpp
)
target_include_directories(palv_testkit_http PUBLIC ${PROJECT_SOURCE_DIR}/testkit)
target_link_libraries(palv_testkit_http PUBLIC palv::flags palv_core palv_testkit_support
  PRIVATE palv_httplib OpenSSL::SSL OpenSSL::Crypto)
