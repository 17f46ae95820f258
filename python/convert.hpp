// Conversion of the statement tree's vectors into new Python lists.
#ifndef WEXL_PYTHON_CONVERT_HPP
#define WEXL_PYTHON_CONVERT_HPP

#include "PythonApi.hpp"

#include <string>
#include <vector>

#include "Statement.hpp"

// Each returns a new reference, or null with the interpreter's error set.
PyObject* statementVectorToPyList(std::vector<WEXL::Statement*> statements);
PyObject* conditionalVectorToPyList(std::vector<WEXL::Conditional*> items);
PyObject* stringVectorToPyList(std::vector<std::string> texts);

#endif
