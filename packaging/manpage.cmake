# Writes the manual page: the program's own --help-man text, gzip-compressed without a time
# stamp so that the same program gives the same file.
#   cmake -DTAVU=path/to/tavu -DOUT=path/to/tavu.1.gz -P manpage.cmake
get_filename_component(dir ${OUT} DIRECTORY)
set(plain ${dir}/tavu.1)
execute_process(COMMAND ${TAVU} --help-man OUTPUT_FILE ${plain} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TAVU} --help-man failed: ${rc}")
endif()
execute_process(COMMAND gzip -9 -n -c ${plain} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${rc}")
endif()
