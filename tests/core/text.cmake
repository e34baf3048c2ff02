# Tests of palv_core_text.
palv_add_test(core_text_tests unit
  SOURCES
    base32_test.cpp
    base64_test.cpp
    json_test.cpp
    sha256_test.cpp
    text_test.cpp
    url_test.cpp
  LIBS palv_core_text)
