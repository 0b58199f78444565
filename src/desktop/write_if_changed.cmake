# Writes TEXT to FILE only when FILE does not already hold it: a file that
# build steps depend on keeps its time stamp, and with it the build, when a
# configure run changed nothing in it.
function(qvpn_write_if_changed file text)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${file}" "${text}")
  endif()
endfunction()
