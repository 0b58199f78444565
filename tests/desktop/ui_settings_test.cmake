# Configure-time check of the web UI's build settings: each value is checked
# in a cmake process of its own, since a refusal ends the process.
#   cmake -DMODULE=src/desktop/ui_settings.cmake -P ui_settings_test.cmake
include("${MODULE}")

if(DEFINED VAR)
  qvpn_check_ui_setting("${VAR}" "${VALUE}")
  message(STATUS "accepted")
  return()
endif()

# setting | value | "accepted", or the words of the refusal
set(cases
  "QVPN_API_BASE_URL|https://api.example.org/api/v1|accepted"
  "QVPN_API_BASE_URL|http://127.0.0.1:47801/api/v1|accepted"
  "QVPN_API_BASE_URL|http://localhost:47801/api/v1/|accepted"
  "QVPN_API_BASE_URL|http://[::1]:47801/api/v1|accepted"
  "QVPN_API_BASE_URL|https://api.example.org/v2|must be an http(s) URL ending in /api/v1"
  "QVPN_API_BASE_URL|http://api.example.org/api/v1|must be an https URL (http only on a loopback host)"
  "QVPN_API_BASE_URL|http://127.0.0.1.example.org/api/v1|must be an https URL (http only on a loopback host)"
  "QVPN_PROFILE_HOST|https://profiles.example.org|accepted"
  "QVPN_PROFILE_HOST|http://127.0.0.1:47801|accepted"
  "QVPN_PROFILE_HOST|http://localhost/openvpn/|accepted"
  "QVPN_PROFILE_HOST|http://profiles.example.org|must be an https URL (http only on a loopback host)"
  "QVPN_PROFILE_HOST|http://127.0.0.1.example.org|must be an https URL (http only on a loopback host)"
  "QVPN_PROFILE_HOST|ftp://files.example.org|must be an http(s) URL"
  "QVPN_RELEASE_HOST|https://releases.example.org|accepted"
  "QVPN_RELEASE_HOST|http://[::1]:8080|accepted"
  "QVPN_RELEASE_HOST|http://releases.example.org/|must be an https URL (http only on a loopback host)"
  "QVPN_SITE_URL|http://www.example.org/|accepted"
  "QVPN_SITE_URL|www.example.org|must be an http(s) URL")
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 var)
  list(GET f 1 value)
  list(GET f 2 want)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DMODULE=${MODULE}" "-DVAR=${var}" "-DVALUE=${value}"
                          -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${err}")
  if(rc EQUAL 0 AND out MATCHES "accepted")
    set(got accepted)
  elseif(NOT rc EQUAL 0)
    string(FIND "${flat}" "${var} ${want}: ${value}" at)
    if(at EQUAL -1)
      set(got "refused otherwise: ${err}")
    else()
      set(got "${want}")
    endif()
  else()
    set(got "failed: ${out}${err}")
  endif()
  if(NOT got STREQUAL want)
    message(SEND_ERROR "'${var}=${value}': ${got}, expected ${want}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed} of the UI settings cases failed")
endif()
