# Generates the lexer and parser from WEXL.g into OUT, then mends the generated
# parser header: the runtime's template for getTokenName checks only the upper
# bound, so a negative type would read before the start of tokenNames. The build
# fails when the text to mend is not found, rather than ship it unmended.
#   cmake -DRUNANTLR=... -DGRAMMAR=... -DOUT=... -P generate.cmake
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${RUNANTLR}" -o "${OUT}" "${GRAMMAR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0 OR log MATCHES "error|warning")
  message(FATAL_ERROR "ANTLR failed on ${GRAMMAR}:\n${log}")
endif()

set(header "${OUT}/WEXLParser.hpp")
file(READ "${header}" text)
set(unchecked "if( type > getNumTokens() ) return 0;")
set(checked "if( type < 0 || type > getNumTokens() ) return 0;")
string(FIND "${text}" "${unchecked}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${header}: the bounds check of getTokenName was not found")
endif()
string(REPLACE "${unchecked}" "${checked}" text "${text}")
file(WRITE "${header}" "${text}")
