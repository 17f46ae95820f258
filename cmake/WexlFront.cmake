# The front end: the lexer and parser that ANTLR generates from grammar/WEXL.g, and
# the release of the tree they build. It knows nothing of Python. Two builds include
# this file: the main one (gcc: the modules, the tests, the benchmark) and the
# fuzzer's (tests/fuzz, built with clang), so that both compile the same sources
# with the same generation, runtime and sanitizer flags.

get_filename_component(WEXL_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

find_program(RUNANTLR runantlr REQUIRED)
# The ANTLR runtime, linked into every build statically: the x86-64 one the system
# installs (the i386 copy is named where the i386 build is declared).
find_library(ANTLR_LIBRARY NAMES libantlr-pic.a REQUIRED)
find_path(ANTLR_INCLUDE_DIR antlr/ANTLRException.hpp REQUIRED)

# AddressSanitizer and UndefinedBehaviorSanitizer, as every sanitized build uses them:
# the first fault ends the run, and the standard library checks its own bounds.
set(WEXL_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS)
set(WARNINGS -Wall -Wextra -Wno-unused-parameter)

# The generated sources, into the build folder of the build that includes this file.
set(WEXL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(WEXL_GENERATED
  ${WEXL_GENERATED_DIR}/WEXLLexer.cpp ${WEXL_GENERATED_DIR}/WEXLLexer.hpp
  ${WEXL_GENERATED_DIR}/WEXLParser.cpp ${WEXL_GENERATED_DIR}/WEXLParser.hpp
  ${WEXL_GENERATED_DIR}/WEXLTokenTypes.hpp ${WEXL_GENERATED_DIR}/WEXLParserTokenTypes.hpp)
add_custom_command(
  OUTPUT ${WEXL_GENERATED}
  COMMAND ${CMAKE_COMMAND} -DRUNANTLR=${RUNANTLR} -DGRAMMAR=${WEXL_ROOT}/grammar/WEXL.g
          -DOUT=${WEXL_GENERATED_DIR} -P ${WEXL_ROOT}/grammar/generate.cmake
  DEPENDS ${WEXL_ROOT}/grammar/WEXL.g ${WEXL_ROOT}/grammar/generate.cmake
  COMMENT "Generating the WEXL lexer and parser"
  VERBATIM)
add_custom_target(wexl_generated DEPENDS ${WEXL_GENERATED})
# The generator declares a save index in every lexer rule, used or not.
set_source_files_properties(${WEXL_GENERATED_DIR}/WEXLLexer.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-unused-but-set-variable)

# One build of the front end, for a processor or a set of sanitizers:
#   wexl_front(NAME FLAGS ANTLR-LIBRARY ANTLR-INCLUDE-DIR)
# makes
#   wexl_flags_NAME       FLAGS, for compiling and linking whatever goes with this build;
#   wexl_front_NAME       the front end as a static library, for a module, which adds
#                         the conversion to Python;
#   wexl_standalone_NAME  the front end alone, for programs without an interpreter.
function(wexl_front name flags antlr antlr_include)
  add_library(wexl_flags_${name} INTERFACE)
  target_compile_options(wexl_flags_${name} INTERFACE ${flags})
  target_link_options(wexl_flags_${name} INTERFACE ${flags})

  add_library(wexl_front_${name} STATIC
    ${WEXL_GENERATED_DIR}/WEXLLexer.cpp ${WEXL_GENERATED_DIR}/WEXLParser.cpp
    ${WEXL_ROOT}/tree/Release.cpp)
  add_dependencies(wexl_front_${name} wexl_generated)
  set_target_properties(wexl_front_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(wexl_front_${name} PUBLIC ${WEXL_GENERATED_DIR} ${WEXL_ROOT}/tree)
  target_include_directories(wexl_front_${name} SYSTEM PUBLIC ${antlr_include})
  target_compile_options(wexl_front_${name} PRIVATE ${WARNINGS})
  target_link_libraries(wexl_front_${name} PUBLIC wexl_flags_${name} ${antlr})

  # Objects, not an archive: the front end needs the stand-ins' vtables, and an archive
  # listed before it on the link line would be passed over.
  add_library(wexl_standalone_${name} OBJECT ${WEXL_ROOT}/tree/WithoutPython.cpp)
  target_compile_options(wexl_standalone_${name} PRIVATE ${WARNINGS})
  target_link_libraries(wexl_standalone_${name} PUBLIC wexl_front_${name})
endfunction()
