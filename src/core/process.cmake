# palv_core_process: child processes (own process group, only 0-2 inherited), the wsl.exe
# command line with the record of the gw provisioned inside WSL, and the shipped gw.
add_library(palv_core_process STATIC
  child_groups.cpp
  fork.cpp
  process.cpp
  shipped_gw.cpp
  wsl.cpp
)
target_include_directories(palv_core_process PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(palv_core_process PUBLIC palv::flags palv_core_async palv_core_text palv_core_system
  palv_asio)
