// For programs that run the front end without an interpreter (tests, fuzzer,
// benchmark): the conversion's symbols exist but are never called.
#include <cstdlib>

#include "Statement.hpp"

namespace WEXL {

PyObject* GameNoteStatement::dumpPython() { std::abort(); }
PyObject* DefineStatement::dumpPython() { std::abort(); }
PyObject* ShortcutStatement::dumpPython() { std::abort(); }
PyObject* ConditionalStatement::dumpPython() { std::abort(); }
PyObject* Conditional::dumpPython() { std::abort(); }
PyObject* File::dumpPython() { std::abort(); }

}  // namespace WEXL
