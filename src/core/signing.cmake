# palv_core_signing: minisign key and signature parsing and verification over libsodium.
add_library(palv_core_signing STATIC
  minisign.cpp
)
target_include_directories(palv_core_signing PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(palv_core_signing PUBLIC palv::flags PRIVATE PkgConfig::SODIUM)
