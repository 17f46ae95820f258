// The API-1012 interpreter interface (Python 2.3 and 2.4) on x86-64, as the
// stand-in host provides it: the layout of its objects and the signatures of what
// the module imports. Written down here in the interpreter's own terms, apart from
// the module's declarations, so that a mistake on either side shows when the module
// runs against the host instead of being shared by both.
#ifndef WEXL_TESTS_API1012_ABI_HPP
#define WEXL_TESTS_API1012_ABI_HPP

#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 8 && sizeof(long) == 8 && sizeof(int) == 4,
              "the stand-in plays an x86-64 interpreter");

extern "C" {

struct PyTypeObject;

// Every object begins with a 32-bit reference count and the address of its type.
// The type is pointer-aligned, which leaves four bytes between them that the
// interpreter never uses.
struct PyObject {
    std::int32_t ob_refcnt;
    std::uint32_t unused;
    PyTypeObject* ob_type;
};

using destructor = void (*)(PyObject*);

// The head of a type object, up to the deallocator that releasing an object calls:
// an object with an item count, then the type's name and two 32-bit sizes.
struct PyTypeObject {
    PyObject head;
    std::int32_t ob_size;
    const char* tp_name;
    std::int32_t tp_basicsize;
    std::int32_t tp_itemsize;
    destructor tp_dealloc;
};

using PyCFunction = PyObject* (*)(PyObject* self, PyObject* argument);

// One entry of a module's method table, as Py_InitModule4 reads it.
struct PyMethodDef {
    const char* ml_name;
    PyCFunction ml_meth;
    std::int32_t ml_flags;
    const char* ml_doc;
};

// The functions and objects the host exports, with the integer widths of API 1012:
// 32-bit sizes, indices and API version, 64-bit (C long) integers.
PyObject* Py_InitModule4(const char* name, PyMethodDef* methods, const char* doc, PyObject* self,
                         std::int32_t apiVersion);
char* PyString_AsString(PyObject* string);
PyObject* PyString_FromString(const char* text);
PyObject* PyInt_FromLong(std::int64_t value);
PyObject* PyList_New(std::int32_t size);
std::int32_t PyList_SetItem(PyObject* list, std::int32_t index, PyObject* item);
std::int32_t PyList_Append(PyObject* list, PyObject* item);
PyObject* PyDict_New();
std::int32_t PyDict_SetItemString(PyObject* dict, const char* key, PyObject* item);
PyObject* PyImport_ImportModule(const char* name);
PyObject* PyObject_GetAttrString(PyObject* object, const char* name);
std::int32_t PyObject_IsTrue(PyObject* object);
void PyErr_SetString(PyObject* type, const char* message);
PyObject* PyErr_Format(PyObject* type, const char* format, ...);
PyObject* PyErr_NoMemory();
void PyErr_Clear();
void PyErr_Fetch(PyObject** type, PyObject** value, PyObject** traceback);
void PyErr_Restore(PyObject* type, PyObject* value, PyObject* traceback);

extern PyTypeObject PyCFunction_Type;
extern PyObject* PyExc_TypeError;
extern PyObject* PyExc_ValueError;
extern PyObject* PyExc_MemoryError;
extern PyObject* PyExc_RuntimeError;

}  // extern "C"

constexpr std::int32_t apiVersion1012 = 1012;
constexpr std::int32_t METH_OLDARGS = 0;

static_assert(offsetof(PyObject, ob_refcnt) == 0 && offsetof(PyObject, ob_type) == 8 && sizeof(PyObject) == 16,
              "an object's head: the count at 0, the type at 8");
static_assert(offsetof(PyTypeObject, ob_size) == 16 && offsetof(PyTypeObject, tp_name) == 24
                  && offsetof(PyTypeObject, tp_basicsize) == 32 && offsetof(PyTypeObject, tp_dealloc) == 40,
              "a type's head: the deallocator at 40");
static_assert(offsetof(PyMethodDef, ml_name) == 0 && offsetof(PyMethodDef, ml_meth) == 8
                  && offsetof(PyMethodDef, ml_flags) == 16 && offsetof(PyMethodDef, ml_doc) == 24
                  && sizeof(PyMethodDef) == 32,
              "a method table entry: name, function, flags, documentation, 32 bytes in all");

inline void Py_INCREF(PyObject* object) { ++object->ob_refcnt; }

inline void Py_DECREF(PyObject* object)
{
    if (--object->ob_refcnt == 0) object->ob_type->tp_dealloc(object);
}

inline void Py_XDECREF(PyObject* object)
{
    if (object) Py_DECREF(object);
}

#endif
