# cmake -DPROGRAM=<file> -DREQUIRED=<regex> -DFORBIDDEN=<regex> -P check_links.cmake
# Fails unless the shared libraries the program loads (all of them, as the dynamic loader resolves
# them) include one whose name matches REQUIRED and none whose name matches FORBIDDEN.
execute_process(COMMAND ldd "${PROGRAM}" OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed: ${errors}")
endif()
string(REGEX MATCHALL "[^\n\t ]+ =>" names "${listing}")
list(TRANSFORM names REPLACE " =>$" "")
list(LENGTH names count)
message(STATUS "${PROGRAM} loads ${count} shared libraries")
set(required ${names})
list(FILTER required INCLUDE REGEX "${REQUIRED}")
set(forbidden ${names})
list(FILTER forbidden INCLUDE REGEX "${FORBIDDEN}")
if(NOT required)
  message(FATAL_ERROR "${PROGRAM} loads no library matching ${REQUIRED}")
endif()
if(forbidden)
  message(FATAL_ERROR "${PROGRAM} loads ${forbidden}")
endif()
