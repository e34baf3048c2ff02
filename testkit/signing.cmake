# palv_testkit_signing: throwaway minisign key pairs and signatures made with the minisign CLI.
add_library(palv_testkit_signing STATIC
  signing/minisign_keys.cpp
)
target_include_directories(palv_testkit_signing PUBLIC
  ${PROJECT_SOURCE_DIR}/testkit ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(palv_testkit_signing PUBLIC palv::flags palv_testkit_support
  PRIVATE PkgConfig::SODIUM)
