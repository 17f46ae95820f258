// What the test host puts between the module and the interpreter, and between every
// C++ allocation and the heap: counters that make the n-th call fail, and a record
// of what the module made, so that a test can tell whether anything was left behind.
//
// The host exports its own definitions of the interpreter's object-making functions
// and of operator new (it is linked with -rdynamic). The module's undefined symbols
// are looked up in the executable first, so its calls land here; the functions pass
// on to libpython through dlsym(RTLD_NEXT, ...) and to malloc.
#ifndef WEXL_EMBED_INTERPOSE_HPP
#define WEXL_EMBED_INTERPOSE_HPP

#include <Python.h>

#include <vector>

namespace interpose {

// What a refused allocation throws: a shortage of memory, another standard
// exception (std::length_error "test length"), or an object of no standard type.
enum class Thrown { BadAlloc, LengthError, Unknown };

// A stream of calls of which the failAt-th one after begin() fails (0: none).
struct Schedule {
    long calls = 0;
    long failAt = 0;
    bool failed = false;  // the failAt-th call came and was refused

    bool refuseNext()
    {
        if (++calls != failAt) return false;
        failed = true;
        return true;
    }
};

struct Watch {
    bool on = false;
    // The module's own calls of PyString_FromString, PyInt_FromLong, PyList_New,
    // PyDict_New, PyList_Append, PyList_SetItem and PyDict_SetItemString.
    Schedule python;
    // Every operator new, whoever calls it: the module, the runtime linked into it
    // and libstdc++ working on their behalf.
    Schedule allocations;
    Thrown thrown = Thrown::BadAlloc;
    // Null objects the module passed on to the interpreter after a failure.
    long nullArguments = 0;
    // One reference of our own to every new object the module made. Once the
    // result is dropped, ours must be the only one left.
    std::vector<PyObject*> made;
    bool madeOverflow = false;
    // Which allocations of the watch (1 for its first) made the blocks still alive
    // when it ended.
    std::vector<long> leftAlive;
};

extern Watch watch;

// Counts only the calls that come from the code of this loaded shared object.
void watchModule(const char* path);

void begin(long pythonFailAt, long allocationFailAt, Thrown thrown = Thrown::BadAlloc);
void end();

// Objects the module made that something other than our record still holds; then
// drops our references.
long releaseMade();

}  // namespace interpose

#endif
