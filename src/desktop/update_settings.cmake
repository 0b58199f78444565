# The update settings of a demonstration build: its own update manifest
# endpoint and its own update key, compiled in through the application
# configuration in place of the product's. Both empty is the product's build.
# A release build never takes them: it must carry the product's endpoint and
# the product's key, never a key whose secret half lies in some build tree.
include("${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake")

# The key line of a minisign public-key file (the line after its untrusted
# comment), or the line alone; FATAL_ERROR when the file holds no such line.
function(qvpn_read_update_public_key file out_line)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "QVPN_UPDATE_PUBLIC_KEY_FILE is not a file: '${file}'")
  endif()
  file(STRINGS "${file}" lines LIMIT_COUNT 4 LIMIT_INPUT 4096)
  set(key "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^untrusted comment:")
      continue()
    endif()
    set(key "${line}")
    break()
  endforeach()
  # Two signature-algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key:
  # 42 bytes, 56 characters of Base64.
  if(NOT key MATCHES "^[A-Za-z0-9+/]+$")
    message(FATAL_ERROR "QVPN_UPDATE_PUBLIC_KEY_FILE holds no minisign public key: '${file}'")
  endif()
  string(LENGTH "${key}" n)
  if(NOT n EQUAL 56)
    message(FATAL_ERROR "QVPN_UPDATE_PUBLIC_KEY_FILE holds no minisign public key: '${file}'")
  endif()
  set(${out_line} "${key}" PARENT_SCOPE)
endfunction()

# Writes to OUT the configuration TEMPLATE with the updater's endpoint and
# key replaced; OUT is rewritten only when its text changes, so that an
# unchanged demonstration setting rebuilds nothing.
function(qvpn_demo_app_config template out endpoint key_file release)
  if(endpoint STREQUAL "" AND key_file STREQUAL "")
    message(FATAL_ERROR "qvpn_demo_app_config: no demonstration update setting")
  endif()
  if(release)
    message(FATAL_ERROR "QVPN_UPDATE_ENDPOINT and QVPN_UPDATE_PUBLIC_KEY_FILE are for demonstration builds; "
                        "a build with QVPN_RELEASE=ON carries the product's update endpoint and key")
  endif()
  if(endpoint STREQUAL "" OR key_file STREQUAL "")
    message(FATAL_ERROR "QVPN_UPDATE_ENDPOINT and QVPN_UPDATE_PUBLIC_KEY_FILE go together: "
                        "an endpoint whose releases no key verifies, or a key without its endpoint, offers nothing")
  endif()
  # The updater asks only https endpoints; refused here already, not at the
  # first check of a build that could never update.
  if(NOT endpoint MATCHES "^https://[^/?#@ ]+/[^ ]*$" OR endpoint MATCHES "[\"\\\\]")
    message(FATAL_ERROR "QVPN_UPDATE_ENDPOINT must be an https URL: '${endpoint}'")
  endif()
  qvpn_read_update_public_key("${key_file}" key)
  file(READ "${template}" config)
  string(JSON config SET "${config}" updater endpoints "[\"${endpoint}\"]")
  string(JSON config SET "${config}" updater pubkey "\"${key}\"")
  qvpn_write_if_changed("${out}" "${config}")
  # A new key (a new demonstration world) reconfigures the tree by itself.
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${template}" "${key_file}")
  endif()
endfunction()

# A release build verifies updates with the configuration's `pubkey`, the one
# place the release key lives: with the placeholder still there it could
# verify no update at all, so it is refused when the tree is configured.
function(qvpn_check_release_update_key config_file release)
  if(NOT release)
    return()
  endif()
  file(READ "${config_file}" config)
  string(JSON key ERROR_VARIABLE err GET "${config}" updater pubkey)
  if(err OR key MATCHES "PLACEHOLDER")
    message(FATAL_ERROR "QVPN_RELEASE=ON needs the release update key: the updater's \"pubkey\" in ${config_file} "
                        "is still the placeholder; put the release key's minisign public-key file there in Base64 "
                        "(base64 -w0 release.pub), see src/blocks/UPDATER.md")
  endif()
  if(NOT key MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "QVPN_RELEASE=ON: the updater's \"pubkey\" in ${config_file} is not a minisign public key "
                        "in Base64")
  endif()
endfunction()
