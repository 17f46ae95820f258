// A stand-in for an API-1012 interpreter (Python 2.3/2.4) inside a test program.
// No interpreter of that API can be installed here, so this program provides what
// the x86-64 1012 build of the module imports: the API functions and exception
// objects, over objects of its own laid out as that API lays them out (abi.hpp: an
// int reference count, then the type, whose deallocator the module's Py_DECREF
// calls).
// It keeps a record of every object it makes, freed ones included, so that a
// leak, a second free or a release after the free shows, and it can fail the
// n-th allocation on request.
#ifndef WEXL_TESTS_API1012_HOST_HPP
#define WEXL_TESTS_API1012_HOST_HPP

#include "abi.hpp"

#include <string>
#include <vector>

namespace host {

// One call of Py_InitModule4, as the module made it.
struct Registration {
    std::string name;
    const PyMethodDef* methods;
    const char* doc;
    PyObject* self;
    int apiVersion;
};

extern std::vector<Registration> registrations;

// The name of every module the module asked to import, in order. The host has
// none to give, the cyclic collector's gc among them.
extern std::vector<std::string> imports;

// New objects, made for the test rather than for the module. A string may hold
// NUL bytes; a tuple takes over the references to its items.
PyObject* newString(const std::string& bytes);
PyObject* newInt(long value);
PyObject* newTuple(std::vector<PyObject*> items);

// The Python repr of a tree of host objects; dict entries in insertion order.
std::string repr(PyObject* object);

// The interpreter's error indicator.
struct Error {
    std::string type;  // "TypeError" and so on, empty when none is set
    std::string message;
};

Error takeError();

// Objects made and not yet freed.
long liveObjects();

// Checks that every object below root, root included, is held by one reference
// only, its container's, and that no slot is null; returns how many there are.
long soleOwnersBelow(PyObject* root);

// Everything wrong seen since the last call: misuse of the API, frees of freed
// objects, releases after the free. Forgets what it returns.
std::vector<std::string> takeProblems();

// Forgets every object; call once all are freed and checked.
void forgetObjects();

// Counts the calls of one kind of allocation and fails the n-th of them: it gives
// the interpreter's answer, or, to stand for whatever else may unwind through the
// module, runs the thrower instead.
struct Injection {
    long calls = 0;
    long failAt = 0;  // 0: none fails
    bool fired = false;
    void (*thrower)() = nullptr;

    void arm(long n, void (*throwing)() = nullptr);
    bool failsNow();
};

// PyString_FromString, PyInt_FromLong, PyList_New, PyDict_New, PyList_Append and
// PyDict_SetItemString, each of which can run out of memory.
extern Injection pythonAllocations;

}  // namespace host

#endif
