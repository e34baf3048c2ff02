# palv_testkit_integrations: the Slack Web API and Linear GraphQL stand-ins on loopback HTTP.
add_library(palv_testkit_integrations STATIC
  integrations/linear_stand_in.cpp
  integrations/slack_stand_in.cpp
)
target_include_directories(palv_testkit_integrations PUBLIC ${PROJECT_SOURCE_DIR}/testkit)
target_link_libraries(palv_testkit_integrations PUBLIC palv::flags palv_testkit_http palv_core
  nlohmann_json::nlohmann_json)
