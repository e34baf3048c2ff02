# Third-party libraries, all from Debian packages; nothing is downloaded at configure time.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# asio is header-only and ships no CMake package.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(palv_asio INTERFACE)
target_include_directories(palv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_link_libraries(palv_asio INTERFACE Threads::Threads)

# cpp-httplib: Debian ships it as a compiled library; pkg-config brings its defines
# (OpenSSL, zlib and brotli support) along with the library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(palv_httplib INTERFACE)
target_link_libraries(palv_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
