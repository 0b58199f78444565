# The web UI's build settings (ui/src/settings.ts), checked when the tree is
# configured: the page refuses a malformed setting when it starts, which
# leaves a blank window, so the same rules refuse it here already.

set(qvpn_loopback_http "^http://(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])(:[0-9]+)?(/|$)")

# FATAL_ERROR unless VALUE (not empty) is a well-formed value of the setting VAR.
function(qvpn_check_ui_setting var value)
  if(NOT value MATCHES "^https?://[^/?#]+")
    message(FATAL_ERROR "${var} must be an http(s) URL: ${value}")
  endif()
  if(var STREQUAL "QVPN_API_BASE_URL" AND NOT value MATCHES "^https?://[^/?#]+(/[^?#]*)?/api/v1/*$")
    message(FATAL_ERROR "QVPN_API_BASE_URL must be an http(s) URL ending in /api/v1: ${value}")
  endif()
  # Passwords and tokens go to the account service, the tunnel's profiles come
  # from the profile host and the packages from the release host: plain http
  # only to a host on this machine.
  if(var MATCHES "^QVPN_(API_BASE_URL|PROFILE_HOST|RELEASE_HOST)$" AND NOT value MATCHES "^https://"
     AND NOT value MATCHES "${qvpn_loopback_http}")
    message(FATAL_ERROR "${var} must be an https URL (http only on a loopback host): ${value}")
  endif()
endfunction()
