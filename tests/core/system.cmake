palv_add_test(core_system_tests unit
  SOURCES
    data_dir_test.cpp
    file_lock_test.cpp
    file_read_test.cpp
    logging_test.cpp
    http_client_test.cpp
    secret_protector_test.cpp
    process_test.cpp
    spawn_test.cpp
  LIBS palv_core palv_testkit_http palv_testkit_support spdlog::spdlog)

add_executable(child_owner child_owner_main.cpp)
target_link_libraries(child_owner PRIVATE palv::flags palv_core_process)
target_compile_definitions(core_system_tests PRIVATE PALV_CHILD_OWNER_PATH="$<TARGET_FILE:child_owner>")
target_link_libraries(core_system_tests PRIVATE palv::testkit_gateway)
add_dependencies(core_system_tests child_owner)
