# ICU supplies the UTS #46 mapping that turns international host names into ASCII.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

add_library(palv_core_text STATIC
  base32.cpp
  base64.cpp
  hex.cpp
  json.cpp
  sha256.cpp
  text.cpp
  url.cpp
)
target_include_directories(palv_core_text PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(palv_core_text
  PUBLIC palv::flags nlohmann_json::nlohmann_json
  PRIVATE fmt::fmt OpenSSL::Crypto PkgConfig::ICU_UC)
