add_library(palv_core_system STATIC
  data_dir.cpp
  file_lock.cpp
  file_read.cpp
  logging.cpp
  http_client.cpp
  secret_protector.cpp
)
target_include_directories(palv_core_system PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(palv_core_system PUBLIC palv::flags palv_core_async palv_core_text
  PRIVATE spdlog::spdlog fmt::fmt CURL::libcurl PkgConfig::SODIUM)
