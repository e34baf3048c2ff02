# The page posts usage analytics only when this build carries an analytics key, to
# PALV_ANALYTICS_HOST or, when that is empty, to PALV_DEFAULT_ANALYTICS_HOST (as the native side
# hands it to the page). That origin must be in the window policy's connect-src:
# PALV_ANALYTICS_CONNECT_SRC is " " and the origin, or empty when there is no key or the policy
# lists the origin already. Included by build_settings.cmake; also runs alone (cmake -P) for
# its test, printing the value.
set(PALV_ANALYTICS_CONNECT_SRC "")
string(STRIP "${PALV_ANALYTICS_KEY}" _palv_analytics_key)
if(NOT _palv_analytics_key STREQUAL "")
  string(STRIP "${PALV_ANALYTICS_HOST}" _palv_analytics_origin)
  if(_palv_analytics_origin STREQUAL "")
    set(_palv_analytics_origin "${PALV_DEFAULT_ANALYTICS_HOST}")
  endif()
  # A source with a path would allow that path only; the policy names the origin.
  string(REGEX REPLACE "^([A-Za-z][A-Za-z0-9+.-]*://[^/]+).*$" "\\1" _palv_analytics_origin "${_palv_analytics_origin}")
  if(NOT _palv_analytics_origin MATCHES "^https://(us|eu)\\.i\\.posthog\\.com$")
    set(PALV_ANALYTICS_CONNECT_SRC " ${_palv_analytics_origin}")
  endif()
endif()
if(CMAKE_SCRIPT_MODE_FILE)
  message("connect-src addition: [${PALV_ANALYTICS_CONNECT_SRC}]")
endif()
