# palv_testkit_crash: the crash-report service on loopback HTTP, keeping the events it gets.
add_library(palv_testkit_crash STATIC crash/crash_stand_in.cpp)
target_include_directories(palv_testkit_crash PUBLIC ${PROJECT_SOURCE_DIR}/testkit)
target_link_libraries(palv_testkit_crash PUBLIC palv::flags palv_testkit_http palv_core
  nlohmann_json::nlohmann_json)
