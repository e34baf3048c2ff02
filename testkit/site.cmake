# palv_testkit_site: the site's account API on loopback HTTP, scripted by the tests.
add_library(palv_testkit_site STATIC site/site_stand_in.cpp)
target_include_directories(palv_testkit_site PUBLIC ${PROJECT_SOURCE_DIR}/testkit)
target_link_libraries(palv_testkit_site PUBLIC palv::flags palv_testkit_http palv_core
  nlohmann_json::nlohmann_json)

# site-standin: the same API as a program for the default run, with an account a person can
# sign in to (see site/serve_main.cpp).
add_executable(palv_site_standin site/serve_main.cpp)
target_link_libraries(palv_site_standin PRIVATE palv_testkit_site palv::p2p)
set_target_properties(palv_site_standin PROPERTIES
  OUTPUT_NAME site-standin
  RUNTIME_OUTPUT_DIRECTORY ${PALV_STANDIN_BIN_DIR})
