palv_add_test(core_system_tests unit
  SOURCES
    data_dir_test.cpp
    file_lock_test.cpp
    file_read_test.cpp
    logging_test.cpp
    http_client_test.cpp
    secret_protector_test.cpp
    process_test.cpp
  LIBS palv_core palv_testkit_http palv_testkit_support spdlog::spdlog)
