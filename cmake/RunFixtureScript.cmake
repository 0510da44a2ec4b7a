# cmake -DPYTHON=... -DSCRIPT=... -DOUT_DIR=... -DMISSING=... -P RunFixtureScript.cmake
#
# Runs a Python script that writes test fixtures into OUT_DIR, emptied first so that no file of an
# earlier run is taken for one of this run. A script exits 77 when a module it imports is missing:
# then OUT_DIR holds only the file `skipped`, which says why (MISSING, e.g. "python3 lacks torch"),
# and the tests that need the fixtures skip. Otherwise, once the script succeeded, OUT_DIR gets the
# file `made`, the custom command's output; a failed script fails the build. A skipped run leaves
# no `made`, so every build runs the script again and makes the fixtures once the module is there.
foreach(var PYTHON SCRIPT OUT_DIR MISSING)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "RunFixtureScript.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT_DIR}")
file(MAKE_DIRECTORY "${OUT_DIR}")
if(NOT EXISTS "${PYTHON}")
  file(WRITE "${OUT_DIR}/skipped" "python3 not available")
  return()
endif()
execute_process(COMMAND "${PYTHON}" "${SCRIPT}" "${OUT_DIR}" RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 77)
  file(WRITE "${OUT_DIR}/skipped" "${MISSING}")
  message(STATUS "${SCRIPT}: ${MISSING}; the tests that need its fixtures skip")
elseif(status EQUAL 0)
  file(WRITE "${OUT_DIR}/made" "")
else()
  message(FATAL_ERROR "${SCRIPT} failed (${status}):\n${output}")
endif()
