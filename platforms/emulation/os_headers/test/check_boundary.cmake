# Builds the good probe (it must compile) and each bad probe (it must fail,
# and fail because its emulation header is not on the firmware's path).
function(build target out_result out_log)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_log} "${log}" PARENT_SCOPE)
endfunction()

build(${GOOD} result log)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the OS-facing headers do not build with the firmware's include path:\n${log}")
endif()

set(leaks "")
foreach(target header IN ZIP_LISTS BAD HEADERS)
  build(${target} result log)
  string(FIND "${log}" "${header}: No such file or directory" missing)
  if(result EQUAL 0 OR missing EQUAL -1)
    list(APPEND leaks ${header})
  endif()
endforeach()

if(leaks)
  list(JOIN leaks "\n  " shown)
  message(FATAL_ERROR "firmware code can include emulation headers:\n  ${shown}")
endif()
list(LENGTH BAD n)
message(STATUS "${n} emulation headers unreachable from firmware code")
