add_library(palv_core_async STATIC
  runtime.cpp
)
target_include_directories(palv_core_async PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(palv_core_async PUBLIC palv::flags palv_asio)
