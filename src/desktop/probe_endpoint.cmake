# The internet probe's endpoint of a build, IPV4:PORT: checked when the tree
# is configured, since the program reads an address it cannot parse as "no
# internet" and would never connect.
function(qvpn_split_probe_endpoint value out_host out_port)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
  if(NOT value MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}:([1-9][0-9]?[0-9]?[0-9]?[0-9]?)$")
    message(FATAL_ERROR "QVPN_PROBE_ENDPOINT must be an IPv4 address and a port 1-65535, "
                        "as in 1.1.1.1:443, not '${value}'")
  endif()
  set(port "${CMAKE_MATCH_5}")
  if(port GREATER 65535)
    message(FATAL_ERROR "QVPN_PROBE_ENDPOINT must be an IPv4 address and a port 1-65535, "
                        "as in 1.1.1.1:443, not '${value}'")
  endif()
  string(REGEX REPLACE ":[0-9]+$" "" host "${value}")
  set(${out_host} "${host}" PARENT_SCOPE)
  set(${out_port} "${port}" PARENT_SCOPE)
endfunction()
