# Configures the project in DIR the way a user does, with the cmake arguments
# that follow; sets RC and ERR to the configure's exit status and its errors.
# A test of a configure-time check runs it here, so that the check it sees is
# the one the project's own configuration makes.
function(qvpn_configure_project source generator dir rc_var err_var)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${source}" -B "${dir}" -G "${generator}" ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
endfunction()
