add_library(palv_core_async STATIC
  runtime.cpp
  async_mutex.cpp
  notify.cpp
  clock.cpp
  deadline_wheel.cpp
)
target_include_directories(palv_core_async PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(palv_core_async PUBLIC palv::flags palv_asio)
