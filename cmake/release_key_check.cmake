# A real release origin needs its public key. Without one the build would trust a throwaway
# key whose secret lies in the build folder; that key signs only what the loopback stand-in
# serves. Included by build_settings.cmake; also runs alone (cmake -P) for its test.
if(NOT "${GW_RELEASE_ORIGIN}" STREQUAL "" AND "${GW_UPDATE_PUBKEY}" STREQUAL "")
  message(FATAL_ERROR "GW_RELEASE_ORIGIN is set but GW_UPDATE_PUBKEY is empty: give the minisign "
    "public key of the releases served there")
endif()
