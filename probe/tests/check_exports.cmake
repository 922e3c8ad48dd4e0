# Both stand-in builds: soname libTesmar.so.1 and exactly the expected dynamic symbols.
set(ten tesmarConvolutionForward tesmarCreateConvolutionDescriptor tesmarCreateTensorDescriptor
        tesmarDestroyConvolutionDescriptor tesmarDestroyTensorDescriptor tesmarGetErrorString
        tesmarGetLastForwardedError tesmarGetVersion tesmarInitConvolutionDescriptor
        tesmarSet4dTensorDescriptor)
set(nine ${ten})
list(REMOVE_ITEM nine tesmarGetLastForwardedError)

function(check lib)
  get_filename_component(file ${lib} NAME)
  if(NOT file STREQUAL "libTesmar.so.1")
    message(FATAL_ERROR "${lib}: file name is not libTesmar.so.1")
  endif()
  execute_process(COMMAND ${READELF} -d ${lib} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "Library soname: \\[libTesmar\\.so\\.1\\]")
    message(FATAL_ERROR "${lib}: soname is not libTesmar.so.1")
  endif()
  execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${lib}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(STRIP "${symbols}" symbols)
  string(REPLACE "\n" ";" symbols "${symbols}")
  list(SORT symbols)
  if(NOT symbols STREQUAL "${ARGN}")
    message(FATAL_ERROR "${lib}: exports\n  ${symbols}\nexpected\n  ${ARGN}")
  endif()
endfunction()

check(${FULL} ${ten})
check(${WITHOUT_LAST_FORWARDED} ${nine})
