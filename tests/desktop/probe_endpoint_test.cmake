# Configure-time check of QVPN_PROBE_ENDPOINT: each value is split (or refused)
# in a cmake process of its own, since a refusal ends the process.
#   cmake -DMODULE=src/desktop/probe_endpoint.cmake -P probe_endpoint_test.cmake
include("${MODULE}")

if(DEFINED VALUE)
  qvpn_split_probe_endpoint("${VALUE}" host port)
  message(STATUS "split: ${host} ${port}")
  return()
endif()

# value | host and port, or "refused"
set(cases
  "1.1.1.1:443|1.1.1.1 443"
  "198.18.200.1:443|198.18.200.1 443"
  "0.0.0.0:1|0.0.0.0 1"
  "255.255.255.255:65535|255.255.255.255 65535"
  "1.1.1.1|refused"
  "1.1.1.1:|refused"
  "1.1.1.1:0|refused"
  "1.1.1.1:65536|refused"
  "1.1.1.1:99999|refused"
  "1.1.1.1:0443|refused"
  "1.1.1.1:443x|refused"
  "256.1.1.1:443|refused"
  "01.1.1.1:443|refused"
  "1.1.1:443|refused"
  "1.1.1.1.1:443|refused"
  "one.one.one.one:443|refused"
  "[::1]:443|refused"
  " 1.1.1.1:443|refused"
  "|refused")
set(failed 0)
foreach(c IN LISTS cases)
  string(FIND "${c}" "|" bar)
  string(SUBSTRING "${c}" 0 ${bar} value)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${c}" ${from} -1 want)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DMODULE=${MODULE}" "-DVALUE=${value}"
                          -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    string(REGEX REPLACE ".*split: ([^\n]*)\n.*" "\\1" got "${out}")
  elseif(err MATCHES "QVPN_PROBE_ENDPOINT must be an IPv4 address and a port 1-65535")
    set(got refused)
  else()
    set(got "failed without the setting's message: ${err}")
  endif()
  if(NOT got STREQUAL want)
    message(SEND_ERROR "'${value}': ${got}, expected ${want}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed} of the probe endpoint cases failed")
endif()
