# Tests of palv_core_signing, against signatures made by the minisign CLI.
palv_add_test(core_signing_tests unit
  SOURCES minisign_test.cpp
  LIBS palv_core_signing palv_testkit_signing PkgConfig::SODIUM)
