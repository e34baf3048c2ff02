# Provisioning of gw inside WSL: pure tables, and whole-program tests against the stand-in
# wsl.exe sandbox, the stand-in gw and the loopback release server.
palv_add_test(hosts_provision_unit_tests unit
  SOURCES provision_unit_test.cpp
  LIBS palv_hosts_commands)

palv_add_test(hosts_provision_tests e2e
  SOURCES provision_e2e_test.cpp
  LIBS palv_hosts_commands palv::testkit_release palv::testkit_gateway)

palv_add_test(hosts_commands_tests e2e
  SOURCES host_commands_test.cpp
  LIBS palv_hosts_commands palv_hosts_push palv_shell palv_shell_fixture palv::framework_context palv_core_system palv::testkit_release
    palv::testkit_gateway palv_testkit_support)

# A build with a real release origin and no public key stops; the loopback default passes.
add_test(NAME hosts_release_origin_needs_a_key
  COMMAND ${CMAKE_COMMAND} -DGW_RELEASE_ORIGIN=https://releases.example -DGW_UPDATE_PUBKEY=
    -P ${PROJECT_SOURCE_DIR}/cmake/release_key_check.cmake)
set_tests_properties(hosts_release_origin_needs_a_key PROPERTIES
  PASS_REGULAR_EXPRESSION "GW_RELEASE_ORIGIN is set but GW_UPDATE_PUBKEY is empty")
add_test(NAME hosts_release_origin_default_needs_no_key
  COMMAND ${CMAKE_COMMAND} -DGW_RELEASE_ORIGIN= -DGW_UPDATE_PUBKEY= -P ${PROJECT_SOURCE_DIR}/cmake/release_key_check.cmake)
