# Build settings. No key or secret lives in the source: keys are generated or passed in here.
set(PALV_PLATFORM "linux" CACHE STRING "Platform name of this build as reported to peers and sites")
set(PALV_PLATFORM_TARGET "linux-x86_64" CACHE STRING "Platform-and-architecture name of this build")

# The application's own updater: the manifest URL (https, ".../app/latest.json") and the
# minisign public key its artifacts are signed with, as the standard base64 of the key file
# (a key line "RW..." or the two-line file are accepted too). Both empty in a build that does
# not update itself; the updater then answers that it is not configured.
set(PALV_UPDATER_ENDPOINT "" CACHE STRING "URL of the application's update manifest (https)")
set(PALV_UPDATER_PUBKEY "" CACHE STRING
  "minisign public key that application updates are signed with")

# gw releases that provisioning installs inside WSL: the update server's https origin
# (scheme, host and port, no path) and the minisign public key every release must be signed
# with. A developer build leaves both empty: it then generates a throwaway key pair and a TLS
# certificate into the build folder and points the origin at the loopback release stand-in
# (testkit's release-standin, which signs with that key), so that provisioning runs end to end.
# GW_RELEASE_CA_FILE names certificates to trust for the origin instead of the system's store;
# it is only for such a loopback server.
set(GW_RELEASE_ORIGIN "" CACHE STRING "https origin of the gw release server; empty: the loopback stand-in")
set(GW_UPDATE_PUBKEY "" CACHE STRING "minisign public key of gw releases; empty: a throwaway developer key")
set(GW_RELEASE_CA_FILE "" CACHE STRING "PEM certificates to trust for GW_RELEASE_ORIGIN (loopback servers only)")

set(PALV_RELEASE_STANDIN_DIR ${CMAKE_BINARY_DIR}/release-standin)
set(PALV_RELEASE_STANDIN_SECRET_KEY "")
set(PALV_RELEASE_STANDIN_PUBLIC_KEY "")
include(${CMAKE_CURRENT_LIST_DIR}/release_key_check.cmake)
if(GW_UPDATE_PUBKEY STREQUAL "")
  find_program(PALV_MINISIGN minisign REQUIRED)
  set(PALV_RELEASE_STANDIN_SECRET_KEY ${PALV_RELEASE_STANDIN_DIR}/gw-release.key)
  set(PALV_RELEASE_STANDIN_PUBLIC_KEY ${PALV_RELEASE_STANDIN_DIR}/gw-release.pub)
  if(NOT EXISTS ${PALV_RELEASE_STANDIN_PUBLIC_KEY} OR NOT EXISTS ${PALV_RELEASE_STANDIN_SECRET_KEY})
    file(MAKE_DIRECTORY ${PALV_RELEASE_STANDIN_DIR})
    execute_process(
      COMMAND ${PALV_MINISIGN} -G -f -W -p ${PALV_RELEASE_STANDIN_PUBLIC_KEY} -s ${PALV_RELEASE_STANDIN_SECRET_KEY}
      RESULT_VARIABLE palv_minisign_rc OUTPUT_QUIET ERROR_VARIABLE palv_minisign_err)
    if(NOT palv_minisign_rc EQUAL 0)
      message(FATAL_ERROR "generating the developer gw release key: ${palv_minisign_err}")
    endif()
  endif()
  file(STRINGS ${PALV_RELEASE_STANDIN_PUBLIC_KEY} palv_pub_lines REGEX "^RW")
  list(GET palv_pub_lines 0 PALV_GW_UPDATE_PUBKEY)
else()
  set(PALV_GW_UPDATE_PUBKEY "${GW_UPDATE_PUBKEY}")
endif()
string(STRIP "${PALV_GW_UPDATE_PUBKEY}" PALV_GW_UPDATE_PUBKEY)
if(NOT PALV_GW_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/=]+$")
  message(FATAL_ERROR "GW_UPDATE_PUBKEY must be a minisign public key in base64")
endif()

set(PALV_GW_RELEASE_CA_FILE "${GW_RELEASE_CA_FILE}")
set(PALV_RELEASE_STANDIN_TLS_DIR "")
set(PALV_GW_RELEASE_STANDIN OFF)
if(GW_RELEASE_ORIGIN STREQUAL "")
  # The stand-in listens on a port of each run's own, so that runs of two checkouts never meet;
  # the run hands its origin to the client in PALV_RELEASE_STANDIN_ORIGIN. Without one the
  # client asks this origin, where nothing serves.
  set(PALV_GW_RELEASE_ORIGIN "https://127.0.0.1")
  set(PALV_GW_RELEASE_STANDIN ON)
  set(PALV_RELEASE_STANDIN_TLS_DIR ${PALV_RELEASE_STANDIN_DIR}/tls)
  if(NOT EXISTS ${PALV_RELEASE_STANDIN_TLS_DIR}/cert.pem OR NOT EXISTS ${PALV_RELEASE_STANDIN_TLS_DIR}/key.pem)
    find_program(PALV_OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY ${PALV_RELEASE_STANDIN_TLS_DIR})
    execute_process(
      COMMAND ${PALV_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
        -keyout ${PALV_RELEASE_STANDIN_TLS_DIR}/key.pem -out ${PALV_RELEASE_STANDIN_TLS_DIR}/cert.pem
        -days 3650 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost
      RESULT_VARIABLE palv_openssl_rc OUTPUT_QUIET ERROR_VARIABLE palv_openssl_err)
    if(NOT palv_openssl_rc EQUAL 0)
      message(FATAL_ERROR "generating the release stand-in's certificate: ${palv_openssl_err}")
    endif()
  endif()
  if(PALV_GW_RELEASE_CA_FILE STREQUAL "")
    set(PALV_GW_RELEASE_CA_FILE ${PALV_RELEASE_STANDIN_TLS_DIR}/cert.pem)
  endif()
else()
  set(PALV_GW_RELEASE_ORIGIN "${GW_RELEASE_ORIGIN}")
endif()
if(NOT PALV_GW_RELEASE_ORIGIN MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "GW_RELEASE_ORIGIN must be https://host[:port] without a path")
endif()
if(PALV_GW_RELEASE_CA_FILE MATCHES "[\"\\\\\n\r]")
  message(FATAL_ERROR "GW_RELEASE_CA_FILE must not contain quotes, backslashes or line breaks")
endif()

# The backend's built-in defaults: the product site's origin and its relay URLs
# (scheme://host[:port], no path; relays comma-separated). Overridden at run time by
# PALVENOR_SITE_ORIGIN / PALVENOR_RELAY_URL or backend.json.
set(PALV_DEFAULT_SITE_ORIGIN "https://palvenor.app" CACHE STRING
  "Built-in site origin (https://host[:port], no path)")
set(PALV_DEFAULT_RELAY_URL "https://relay.palvenor.app" CACHE STRING
  "Built-in relay URLs (https://host[:port], comma-separated)")
# Crash reporting runs only when a build carries an address; empty in this build.
set(PALV_CRASH_REPORT_DSN "" CACHE STRING "Crash-report address; empty: no crash reporting")
# The page's usage analytics: the project key (empty: the page gets no configuration and
# collects nothing) and the ingestion origin (empty: the built-in default below).
set(PALV_ANALYTICS_KEY "" CACHE STRING "Analytics project key; empty: no usage analytics")
set(PALV_ANALYTICS_HOST "" CACHE STRING "Analytics ingestion origin; empty: the default")
set(PALV_DEFAULT_ANALYTICS_HOST "https://analytics.palvenor.app" CACHE STRING
  "Analytics ingestion origin used when PALV_ANALYTICS_HOST is empty")
foreach(setting PALV_CRASH_REPORT_DSN PALV_ANALYTICS_KEY PALV_ANALYTICS_HOST PALV_DEFAULT_ANALYTICS_HOST)
  if("${${setting}}" MATCHES "[\"\\\\\n\r]")
    message(FATAL_ERROR "${setting} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()
include("${CMAKE_CURRENT_LIST_DIR}/analytics_connect.cmake")
