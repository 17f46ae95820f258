# Generates the lexer and parser from WEXL.g into OUT, then mends the generated
# parser header: the runtime's template for getTokenName checks only the upper
# bound, so a negative type would read before the start of tokenNames. The build
# fails when the text to mend is not found, rather than ship it unmended.
#
# Several targets compile the generated files, so more than one run may overlap:
# each run works in a folder of its own and moves finished files into OUT, so that
# no run ever reads or mends a file that another is writing.
#   cmake -DRUNANTLR=... -DGRAMMAR=... -DOUT=... -P generate.cmake
string(RANDOM LENGTH 12 run)
set(work "${OUT}/.run-${run}")
file(MAKE_DIRECTORY "${work}")
execute_process(COMMAND "${RUNANTLR}" -o "${work}" "${GRAMMAR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0 OR log MATCHES "error|warning")
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "ANTLR failed on ${GRAMMAR}:\n${log}")
endif()

set(header "${work}/WEXLParser.hpp")
file(READ "${header}" text)
set(unchecked "if( type > getNumTokens() ) return 0;")
set(checked "if( type < 0 || type > getNumTokens() ) return 0;")
string(FIND "${text}" "${unchecked}" at)
if(at EQUAL -1)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "${GRAMMAR}: the bounds check of the generated getTokenName was not found")
endif()
string(REPLACE "${unchecked}" "${checked}" text "${text}")
file(WRITE "${header}" "${text}")

file(GLOB generated RELATIVE "${work}" "${work}/*")
foreach(name IN LISTS generated)
  file(RENAME "${work}/${name}" "${OUT}/${name}")
endforeach()
file(REMOVE_RECURSE "${work}")
