// The interpreter interface of this build: the installed Python 2.7 headers for
// API version 1013, our own declarations in api1012/ for API version 1012. The
// build selects one by its include path and names the version it expects.
//
// Included first in every unit that uses it: Python.h sets the large-file switches
// the interpreter was built with, which every standard header must see.
#ifndef WEXL_PYTHON_API_HPP
#define WEXL_PYTHON_API_HPP

#include <Python.h>

#include <sys/types.h>

#if PYTHON_API_VERSION != WEXL_PYTHON_API
#error "the Python headers found are not those of the API version this build is for"
#endif

// A standard header read before Python.h has fixed off_t, and with it the layout of
// whatever uses it, differently from the interpreter (on i386: 32 bits, not 64).
#ifdef SIZEOF_OFF_T
static_assert(sizeof(off_t) == SIZEOF_OFF_T, "a standard header was included before Python.h");
#endif

namespace WEXL {

// Sole owner of one new reference, released on scope exit unless handed over.
class Ref {
public:
    explicit Ref(PyObject* object = nullptr) : object(object) {}
    ~Ref() { Py_XDECREF(object); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    PyObject* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }

    // Hands the reference over to the caller.
    PyObject* release()
    {
        PyObject* owned = object;
        object = nullptr;
        return owned;
    }

private:
    PyObject* object;
};

}  // namespace WEXL

#endif
