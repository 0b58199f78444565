# Configure-time check of the web UI's build settings: each value is checked
# in a cmake process of its own, since a refusal ends the process. Then the
# project itself is configured the way a user configures it, so that the
# checks are those its configuration makes.
#   cmake -DMODULE=src/desktop/ui_settings.cmake -DWORK=DIR -DSOURCE=PROJECT_DIR
#         -DGENERATOR=NAME -P ui_settings_test.cmake
include("${MODULE}")
include("${CMAKE_CURRENT_LIST_DIR}/configure_project.cmake")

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
# Counts a case whose outcome is not the wanted one in `failed`: "accepted"
# when the run succeeded, else the refusal's words when its error holds them
# (white space runs read as one space: CMake wraps a message at a width of its
# own).
function(expect_case var value want rc err)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${err}")
  string(FIND "${flat}" "${var} ${want}: ${value}" at)
  if(rc EQUAL 0)
    set(got accepted)
  elseif(at EQUAL -1)
    set(got "refused otherwise: ${err}")
  else()
    set(got "${want}")
  endif()
  if(NOT got STREQUAL want)
    message(SEND_ERROR "'${var}=${value}': ${got}, expected ${want}")
    math(EXPR failed "${failed} + 1")
    set(failed "${failed}" PARENT_SCOPE)
  endif()
endfunction()

set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 var)
  list(GET f 1 value)
  list(GET f 2 want)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DMODULE=${MODULE}" "-DVAR=${var}" "-DVALUE=${value}"
                          -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0 AND NOT out MATCHES "accepted")
    set(rc "no verdict")
  endif()
  expect_case("${var}" "${value}" "${want}" "${rc}" "${err}")
endforeach()

# The project configured with one setting, as a user configures it.
set(tree_cases
  "QVPN_PROFILE_HOST|http://profiles.example.org|must be an https URL (http only on a loopback host)"
  "QVPN_API_BASE_URL|https://api.example.org/v2|must be an http(s) URL ending in /api/v1"
  "QVPN_PROFILE_HOST|http://127.0.0.1:47801|accepted")
file(REMOVE_RECURSE "${WORK}")
set(i 0)
foreach(c IN LISTS tree_cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 var)
  list(GET f 1 value)
  list(GET f 2 want)
  math(EXPR i "${i} + 1")
  qvpn_configure_project("${SOURCE}" "${GENERATOR}" "${WORK}/tree-${i}" rc err "-D${var}=${value}")
  expect_case("${var}" "${value}" "${want}" "${rc}" "${err}")
endforeach()
if(failed)
  message(FATAL_ERROR "${failed} of the UI settings cases failed")
endif()
