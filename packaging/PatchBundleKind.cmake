# Run by cpack once the files are staged and before they are packed: the staged executable is a
# copy of the built one, and this gives it the bundle-kind code of the package being made.

if(CPACK_GENERATOR STREQUAL "DEB")
  set(code DEB)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(code RPM)
else()
  message(STATUS "bundle kind: ${CPACK_GENERATOR} packages keep the code APP")
  return()
endif()

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/bin/ivra-qor-desktop$")
list(LENGTH staged count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "bundle kind: expected one staged bin/ivra-qor-desktop below ${CPACK_TEMPORARY_DIRECTORY}, found ${count}")
endif()

execute_process(
  COMMAND "${CPACK_IVRA_PYTHON}" "${CPACK_IVRA_PATCHER}" "${staged}" ${code}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "bundle kind: patching ${staged} failed")
endif()
