// The module: wexl_load, its method table and the six initialisation functions.
#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <string>

#include <antlr/ANTLRException.hpp>

#include "PythonApi.hpp"
#include "Release.hpp"
#include "Statement.hpp"
#include "WEXLLexer.hpp"
#include "WEXLParser.hpp"

using WEXL::Ref;

namespace {

// Writes the one message of a failed call to the process's standard error and
// raises the Python exception that carries the same text. Needs no C++ allocation,
// so it can report a shortage of memory too.
PyObject* fail(PyObject* type, const char* prefix, const char* text)
{
    std::cerr << prefix << text << std::endl;
    PyErr_Format(type, "%s%s", prefix, text);
    return nullptr;
}

// The result is a tree of new lists and strings without a reference cycle, so the
// cyclic collector's passes over it while it grows free nothing, yet on a large
// file they take a fifth of the call. The collector is paused for the conversion
// and left as it was found; where it cannot be paused the conversion is only slower.
class CollectorPause {
public:
    CollectorPause() : gc(PyImport_ImportModule("gc")), paused(false)
    {
        if (gc) {
            Ref enabled(PyObject_CallMethod(gc.get(), const_cast<char*>("isenabled"), nullptr));
            paused = enabled && PyObject_IsTrue(enabled.get()) == 1
                     && Ref(PyObject_CallMethod(gc.get(), const_cast<char*>("disable"), nullptr));
        }
        PyErr_Clear();
    }

    ~CollectorPause()
    {
        if (!paused) return;
        // A failed conversion's error stays the one the caller sees.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Ref(PyObject_CallMethod(gc.get(), const_cast<char*>("enable"), nullptr));
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    Ref gc;
    bool paused;
};

PyObject* loadFile(const char* pathText)
{
    const std::string path(pathText);
    WEXL::Owned<WEXL::File> tree;
    try {
        // A file that cannot be opened reads as empty input and fails to parse.
        std::ifstream stream(path.c_str(), std::ios::in);
        WEXLLexer lexer(stream);
        lexer.setFilename(path);
        WEXLParser parser(lexer);
        parser.setFilename(path);
        tree.reset(parser.wexlfile());
        CollectorPause pause;
        return tree->dumpPython();
    } catch (antlr::ANTLRException& e) {
        return fail(PyExc_ValueError, "Parse exception: ", e.toString().c_str());
    } catch (std::bad_alloc& e) {
        return fail(PyExc_MemoryError, "exception: ", e.what());
    } catch (std::exception& e) {
        return fail(PyExc_RuntimeError, "exception: ", e.what());
    }
}

// Old-style calling convention: the single argument itself, null for none, the
// tuple of them for several.
PyObject* wexl_load(PyObject* /* self */, PyObject* argument)
{
    if (!argument) {
        PyErr_SetString(PyExc_TypeError, "wexl_load() takes exactly one argument, the path of a WEXL file");
        return nullptr;
    }
    const char* path = PyString_AsString(argument);
    if (!path) return nullptr;
    // The C++ runtime keeps its exception state in thread-local storage of a
    // library loaded with this module, allocated on first use in each thread. Were
    // that first use the throw of an exhausted memory, the allocation would fail
    // and the C library abort the process; so it is made now, while memory is left.
    volatile int pending = std::uncaught_exceptions();
    (void)pending;
    try {
        return loadFile(path);
    } catch (...) {
        // Copying the path or composing a message ran out of memory: reported
        // like any other shortage.
        return fail(PyExc_MemoryError, "exception: ", std::bad_alloc().what());
    }
}

PyMethodDef methods[] = {
    {"load", wexl_load, METH_OLDARGS, nullptr},
    {"wexl_load", wexl_load, METH_OLDARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void registerModule(const char* name)
{
    Py_InitModule4(name, methods, nullptr, nullptr, PYTHON_API_VERSION);
}

}  // namespace

// The interpreter finds these by name; the name decides nothing but the module's.
#define WEXL_INIT(name) \
    extern "C" __attribute__((visibility("default"))) void init##name() { registerModule(#name); }

WEXL_INIT(wexl_parser)
WEXL_INIT(wexl_parser64)
WEXL_INIT(wexl_parser32_1012)
WEXL_INIT(wexl_parser32_1013)
WEXL_INIT(wexl_parser64_1012)
WEXL_INIT(wexl_parser64_1013)
