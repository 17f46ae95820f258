// The module: wexl_load, its method table and the six initialisation functions.
#include "PythonApi.hpp"

#include <locale.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <string>

#include <antlr/ANTLRException.hpp>

#include "Release.hpp"
#include "Statement.hpp"
#include "WEXLLexer.hpp"
#include "WEXLParser.hpp"

using WEXL::Ref;

namespace {

// Writes one line to the process's standard error. A failed write leaves std::cerr
// (and stdio's stderr beneath it) in an error state that would silence every later
// message, so each line is attempted afresh; the caller's code shares these
// streams, so their states and cerr's exception mask are put back as found, and no
// exception leaves, whatever mask the caller chose. Needs no C++ allocation.
void writeLine(const char* prefix, const char* text)
{
    std::ostream& out = std::cerr;
    const std::ios_base::iostate state = out.rdstate();
    const std::ios_base::iostate mask = out.exceptions();
    const bool stdioError = std::ferror(stderr) != 0;
    out.exceptions(std::ios_base::goodbit);
    out.clear();
    try {
        out << prefix << text << std::endl;
    } catch (...) {
        // Flushing std::cout, which cerr is tied to, obeys cout's own mask.
    }
    if (!stdioError) std::clearerr(stderr);
    out.clear();
    out.exceptions(mask);
    try {
        out.clear(state);
    } catch (...) {
        // The state is set before clear() throws for a state the mask selects,
        // as the caller's own stream operations had left it.
    }
}

// Writes the one message of a failed call and raises the Python exception that
// carries the same text.
PyObject* fail(PyObject* type, const char* prefix, const char* text)
{
    writeLine(prefix, text);
    PyErr_Format(type, "%s%s", prefix, text);
    return nullptr;
}

// The runtime folds case with tolower and compares keywords with strcasecmp, and
// its messages test bytes with isprint: all follow the calling thread's locale,
// under which a Turkish capital I is no i. A call runs under the "C" locale of
// its own thread alone and gives the caller's locale back on every way out.
locale_t cLocale = locale_t();

class CLocaleScope {
public:
    CLocaleScope() : callers(uselocale(cLocale)) {}
    ~CLocaleScope()
    {
        if (callers) uselocale(callers);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    const locale_t callers;
};

// One of the collector's switches, the gc module's own C function taking no
// arguments, called directly: a lookup by name, or a gc.disable the caller has
// replaced since, could run Python code, and an import waits on the import lock.
class CollectorSwitch {
public:
    // Takes the function from the gc module, unless it is no such builtin.
    bool take(PyObject* gc, const char* name)
    {
        Ref found(PyObject_GetAttrString(gc, name));
        if (!found || !PyCFunction_Check(found.get())) return false;
        const PyCFunctionObject* builtin = reinterpret_cast<PyCFunctionObject*>(found.get());
        if (builtin->m_ml->ml_flags != METH_NOARGS || std::strcmp(builtin->m_ml->ml_name, name) != 0)
            return false;
        function = builtin->m_ml->ml_meth;
        self = builtin->m_self;
        object = found.release();
        return true;
    }

    // A new reference to the function's result, or null with an error set.
    PyObject* operator()() const { return function(self, nullptr); }

private:
    PyCFunction function = nullptr;
    PyObject* self = nullptr;
    // Owned for the life of the process, so that the function's self stays alive.
    PyObject* object = nullptr;
};

bool collectorSwitches = false;
CollectorSwitch collectorIsEnabled, collectorDisable, collectorEnable;

// Found when the module is initialised, which runs inside the caller's import
// anyway. Where there is no such gc (the interpreter has none, or the caller gave
// another), the collector is never paused.
void takeCollectorSwitches()
{
    Ref gc(PyImport_ImportModule("gc"));
    collectorSwitches = gc && collectorIsEnabled.take(gc.get(), "isenabled")
                        && collectorDisable.take(gc.get(), "disable")
                        && collectorEnable.take(gc.get(), "enable");
    PyErr_Clear();
}

// The result is a tree of new lists and strings without a reference cycle, so the
// cyclic collector's passes over it while it grows free nothing and only cost
// time. The collector is paused for the conversion if it is running, and left as
// it was found.
class CollectorPause {
public:
    CollectorPause() : paused(collectorSwitches && enabled() && Ref(collectorDisable()))
    {
        // A switch that failed leaves no error behind.
        PyErr_Clear();
    }

    ~CollectorPause()
    {
        if (!paused) return;
        // A failed conversion's error stays the one the caller sees.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Ref none(collectorEnable());
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    static bool enabled()
    {
        Ref answer(collectorIsEnabled());
        return answer && PyObject_IsTrue(answer.get()) == 1;
    }

    const bool paused;
};

// Lexical and syntax errors end here; everything else goes on to wexl_load.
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
    const CLocaleScope cLocaleScope;
    // Every other exception of the call ends here, those thrown while the path is
    // copied or a parse message composed among them.
    try {
        return loadFile(path);
    } catch (std::bad_alloc& e) {
        return fail(PyExc_MemoryError, "exception: ", e.what());
    } catch (std::exception& e) {
        return fail(PyExc_RuntimeError, "exception: ", e.what());
    } catch (...) {
        return fail(PyExc_RuntimeError, "exception: ", "unknown exception");
    }
}

PyMethodDef methods[] = {
    {"load", wexl_load, METH_OLDARGS, nullptr},
    {"wexl_load", wexl_load, METH_OLDARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void registerModule(const char* name)
{
    // Without it no call could promise the same result under every locale. It
    // fails only for want of memory; so does the import then, and it may be retried.
    if (!cLocale) cLocale = newlocale(LC_ALL_MASK, "C", locale_t());
    if (!cLocale) {
        PyErr_NoMemory();
        return;
    }
    static bool collectorLooked = false;
    if (!collectorLooked) {
        takeCollectorSwitches();
        collectorLooked = true;
    }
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
