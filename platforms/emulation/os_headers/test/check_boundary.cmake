# Builds the good probe (it must compile), then every bad probe in one run of
# the build tool (each must fail, because its emulation header is not on the
# firmware's include path).
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${GOOD}
  RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the OS-facing headers do not build with the firmware's include path:\n${log}")
endif()

# Keep going after failures, so that every probe is tried.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${BAD} --parallel 4 -- -k 0
  RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)

set(leaks "")
foreach(header IN LISTS HEADERS)
  string(FIND "${log}" "${header}: No such file or directory" missing)
  if(missing EQUAL -1)
    list(APPEND leaks ${header})
  endif()
endforeach()

if(leaks)
  list(JOIN leaks "\n  " shown)
  message(FATAL_ERROR "firmware code can include emulation headers:\n  ${shown}")
endif()
list(LENGTH HEADERS n)
message(STATUS "${n} emulation headers out of firmware code's reach")
