palv_add_test(core_system_tests unit
  SOURCES data_dir_test.cpp
  LIBS palv_core)
