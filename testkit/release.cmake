# palv_testkit_release: the loopback HTTPS gw release server (signed archives of the stand-in
# gw and broken variants); release-standin: the same server as a program for the default run,
# on loopback with the build's throwaway key and certificate.
add_library(palv_testkit_release STATIC release/release_standin.cpp)
add_library(palv::testkit_release ALIAS palv_testkit_release)
target_include_directories(palv_testkit_release PUBLIC ${PROJECT_SOURCE_DIR}/testkit ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(palv_testkit_release PUBLIC palv::flags palv_testkit_http palv_testkit_signing
  palv_testkit_gateway palv_testkit_support palv_core_text)

add_executable(palv_release_standin release/serve_main.cpp)
target_compile_definitions(palv_release_standin PRIVATE
  PALV_RELEASE_STANDIN_DEFAULT_TLS_DIR="${PALV_RELEASE_STANDIN_TLS_DIR}"
  PALV_RELEASE_STANDIN_DEFAULT_SECRET_KEY="${PALV_RELEASE_STANDIN_SECRET_KEY}"
  PALV_RELEASE_STANDIN_DEFAULT_PUBLIC_KEY="${PALV_RELEASE_STANDIN_PUBLIC_KEY}")
target_link_libraries(palv_release_standin PRIVATE palv_testkit_release)
set_target_properties(palv_release_standin PROPERTIES
  OUTPUT_NAME release-standin
  RUNTIME_OUTPUT_DIRECTORY ${PALV_STANDIN_BIN_DIR})
