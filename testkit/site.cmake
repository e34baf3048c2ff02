# palv_testkit_site: the site's account API on loopback HTTP, scripted by the tests.
add_library(palv_testkit_site STATIC site/site_stand_in.cpp)
target_include_directories(palv_testkit_site PUBLIC ${PROJECT_SOURCE_DIR}/testkit)
target_link_libraries(palv_testkit_site PUBLIC palv::flags palv_testkit_http palv_core
  nlohmann_json::nlohmann_json)
