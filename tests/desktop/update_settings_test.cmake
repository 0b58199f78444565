# Configure-time check of a demonstration build's update settings: each case
# runs in a cmake process of its own, since a refusal ends the process.
# Then the project itself is configured the way a user configures it, so that
# the checks are those its configuration makes.
#   cmake -DMODULE=src/desktop/update_settings.cmake -DTEMPLATE=config/app.json
#         -DWORK=DIR -DSOURCE=PROJECT_DIR -DGENERATOR=NAME -P update_settings_test.cmake
cmake_minimum_required(VERSION 3.25)
include("${MODULE}")
include("${CMAKE_CURRENT_LIST_DIR}/configure_project.cmake")

if(DEFINED ENDPOINT)
  qvpn_demo_app_config("${TEMPLATE}" "${OUT}" "${ENDPOINT}" "${KEY_FILE}" "${RELEASE}")
  file(READ "${OUT}" config)
  string(JSON endpoint GET "${config}" updater endpoints 0)
  string(JSON key GET "${config}" updater pubkey)
  string(JSON n LENGTH "${config}" updater endpoints)
  string(JSON product GET "${config}" product_name)
  message(STATUS "config: ${n} ${endpoint} ${key} ${product}")
  return()
endif()

if(DEFINED RELEASE_CONFIG)
  qvpn_check_release_update_key("${RELEASE_CONFIG}" "${RELEASE}")
  message(STATUS "config: accepted")
  return()
endif()

# What a refused case shows: the wanted "refused: <words>" when the error
# holds the words, else the error itself. CMake wraps a message at a width of
# its own, so where a line breaks depends on how long the paths in it are: the
# words are looked for with every run of white space read as one space.
function(refusal_outcome want err out)
  string(REGEX REPLACE "^refused: " "" words "${want}")
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${err}")
  string(FIND "${flat}" "${words}" at)
  if(want MATCHES "^refused: " AND NOT at EQUAL -1)
    set(${out} "${want}" PARENT_SCOPE)
  else()
    set(${out} "failed: ${err}" PARENT_SCOPE)
  endif()
endfunction()

# Counts a case whose outcome is not the wanted one in `failed`.
macro(expect_case case got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(SEND_ERROR "'${case}': ${got}, expected ${want}")
    math(EXPR failed "${failed} + 1")
  endif()
endmacro()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# The shape of a key line (56 characters of Base64); only the shape is checked here.
set(line "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
file(WRITE "${WORK}/update.pub" "untrusted comment: minisign public key 0000000000000000\n${line}\n")
file(WRITE "${WORK}/line.pub" "${line}\n")
file(WRITE "${WORK}/short.pub" "untrusted comment: minisign public key\nRWQAAAAAAAAAAAAA\n")
file(WRITE "${WORK}/comment.pub" "untrusted comment: minisign public key\n")
file(WRITE "${WORK}/quote.pub" "untrusted comment: x\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"AA\n")
set(url "https://127.0.0.1:47802/vpn/latest.json")

# endpoint | key file | release | the written endpoint and key, or the refusal's words
set(cases
  "${url}|update.pub|OFF|${url} ${line}"
  "${url}|line.pub|OFF|${url} ${line}"
  "${url}|update.pub|ON|refused: a build with QVPN_RELEASE=ON carries the product's"
  "${url}||OFF|refused: go together"
  "|update.pub|OFF|refused: go together"
  "http://127.0.0.1:47802/vpn/latest.json|update.pub|OFF|refused: must be an https URL"
  "https://127.0.0.1:47802|update.pub|OFF|refused: must be an https URL"
  "https://a\"b/vpn/latest.json|update.pub|OFF|refused: must be an https URL"
  "${url}|missing.pub|OFF|refused: is not a file"
  "${url}|short.pub|OFF|refused: holds no minisign public key"
  "${url}|comment.pub|OFF|refused: holds no minisign public key"
  "${url}|quote.pub|OFF|refused: holds no minisign public key")
set(failed 0)
set(i 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 endpoint)
  list(GET f 1 key)
  list(GET f 2 release)
  list(GET f 3 want)
  set(key_file "")
  if(NOT key STREQUAL "")
    set(key_file "${WORK}/${key}")
  endif()
  math(EXPR i "${i} + 1")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DMODULE=${MODULE}" "-DTEMPLATE=${TEMPLATE}"
                          "-DOUT=${WORK}/app-${i}.json" "-DENDPOINT=${endpoint}" "-DKEY_FILE=${key_file}"
                          "-DRELEASE=${release}" -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    string(REGEX REPLACE ".*config: ([^\n]*)\n.*" "\\1" got "${out}")
    # One endpoint, and the rest of the configuration as it was.
    set(want "1 ${want} Quelmar VPN")
  else()
    refusal_outcome("${want}" "${err}" got)
  endif()
  expect_case("${c}" "${got}" "${want}")
endforeach()

# A release build takes the configuration's update key, the only one: the
# placeholder stops it. config | release | accepted, or the refusal's words
file(READ "${TEMPLATE}" template)
string(JSON with_key SET "${template}" updater pubkey "\"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk=\"")
file(WRITE "${WORK}/with-key.json" "${with_key}")
string(JSON not_key SET "${template}" updater pubkey "\"not a key\"")
file(WRITE "${WORK}/not-key.json" "${not_key}")
set(release_cases
  "${TEMPLATE}|ON|refused: QVPN_RELEASE=ON needs the release update key"
  "${TEMPLATE}|OFF|accepted"
  "${WORK}/with-key.json|ON|accepted"
  "${WORK}/not-key.json|ON|refused: is not")
foreach(c IN LISTS release_cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 config)
  list(GET f 1 release)
  list(GET f 2 want)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DMODULE=${MODULE}" "-DRELEASE_CONFIG=${config}"
                          "-DRELEASE=${release}" -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0 AND out MATCHES "config: accepted")
    set(got "accepted")
  else()
    refusal_outcome("${want}" "${err}" got)
  endif()
  expect_case("${c}" "${got}" "${want}")
endforeach()

# The project configured as a user configures it: cmake arguments
# (separated by "^") | the refusal's words.
set(tree_cases
  "-DQVPN_RELEASE=ON|refused: QVPN_RELEASE=ON needs the release update key"
  "-DQVPN_RELEASE=ON^-DQVPN_UPDATE_ENDPOINT=${url}^-DQVPN_UPDATE_PUBLIC_KEY_FILE=${WORK}/update.pub|refused: a build with QVPN_RELEASE=ON carries the product's"
  "-DQVPN_UPDATE_ENDPOINT=http://127.0.0.1:47802/vpn/latest.json^-DQVPN_UPDATE_PUBLIC_KEY_FILE=${WORK}/update.pub|refused: must be an https URL"
  "-DQVPN_UPDATE_ENDPOINT=${url}|refused: go together")
set(i 0)
foreach(c IN LISTS tree_cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 args)
  list(GET f 1 want)
  string(REPLACE "^" ";" args "${args}")
  math(EXPR i "${i} + 1")
  qvpn_configure_project("${SOURCE}" "${GENERATOR}" "${WORK}/tree-${i}" rc err ${args})
  if(rc EQUAL 0)
    set(got "configured")
  else()
    refusal_outcome("${want}" "${err}" got)
  endif()
  expect_case("${c}" "${got}" "${want}")
endforeach()

if(failed)
  message(FATAL_ERROR "${failed} of the update settings cases failed")
endif()
