add_library(palv_core_text STATIC
  hex.cpp
)
target_include_directories(palv_core_text PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(palv_core_text PUBLIC palv::flags nlohmann_json::nlohmann_json)
