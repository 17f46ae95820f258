/* The part of the Python 2.3/2.4 interpreter interface (API version 1012) that
 * this module uses, declared from that API's documented object layout: reference
 * counts and sizes are C ints, and every module registers through Py_InitModule4.
 * The functions are resolved in the interpreter that loads the module.
 *
 * No interpreter of this API can be installed here, so the facts the module
 * relies on are written down again at the end, as plain numbers for each
 * processor, and checked against these declarations when the module is compiled. */
#ifndef WEXL_API1012_PYTHON_H
#define WEXL_API1012_PYTHON_H

#include <stddef.h>

#define PYTHON_API_VERSION 1012

#ifdef __cplusplus
extern "C" {
#endif

struct _typeobject;

typedef struct _object {
    int ob_refcnt;
    struct _typeobject* ob_type;
} PyObject;

typedef void (*destructor)(PyObject*);

/* Only the head of a type object is read: the deallocator that Py_DECREF calls. */
typedef struct _typeobject {
    int ob_refcnt;
    struct _typeobject* ob_type;
    int ob_size;
    const char* tp_name;
    int tp_basicsize;
    int tp_itemsize;
    destructor tp_dealloc;
} PyTypeObject;

typedef PyObject* (*PyCFunction)(PyObject*, PyObject*);

typedef struct PyMethodDef {
    const char* ml_name;
    PyCFunction ml_meth;
    int ml_flags;
    const char* ml_doc;
} PyMethodDef;

#define METH_OLDARGS 0x0000
#define METH_NOARGS 0x0004

/* A function of a module written in C, as the interpreter's getattr gives it. */
typedef struct {
    int ob_refcnt;
    struct _typeobject* ob_type;
    PyMethodDef* m_ml;
    PyObject* m_self;
    PyObject* m_module;
} PyCFunctionObject;

extern PyTypeObject PyCFunction_Type;

#define PyCFunction_Check(op) ((op)->ob_type == &PyCFunction_Type)

PyObject* Py_InitModule4(const char* name, PyMethodDef* methods, const char* doc,
                         PyObject* self, int apiver);

char* PyString_AsString(PyObject* string);
PyObject* PyString_FromString(const char* text);
PyObject* PyInt_FromLong(long value);
PyObject* PyList_New(int size);
int PyList_SetItem(PyObject* list, int index, PyObject* item);
int PyList_Append(PyObject* list, PyObject* item);
PyObject* PyDict_New(void);
int PyDict_SetItemString(PyObject* dict, const char* key, PyObject* item);

PyObject* PyImport_ImportModule(const char* name);
PyObject* PyObject_GetAttrString(PyObject* object, const char* name);
int PyObject_IsTrue(PyObject* object);

void PyErr_SetString(PyObject* type, const char* message);
PyObject* PyErr_Format(PyObject* type, const char* format, ...);
PyObject* PyErr_NoMemory(void);
void PyErr_Clear(void);
void PyErr_Fetch(PyObject** type, PyObject** value, PyObject** traceback);
void PyErr_Restore(PyObject* type, PyObject* value, PyObject* traceback);

extern PyObject* PyExc_TypeError;
extern PyObject* PyExc_ValueError;
extern PyObject* PyExc_MemoryError;
extern PyObject* PyExc_RuntimeError;

#ifdef __cplusplus
}

inline void Py_INCREF(PyObject* object) { ++object->ob_refcnt; }

inline void Py_DECREF(PyObject* object)
{
    if (--object->ob_refcnt == 0) object->ob_type->tp_dealloc(object);
}

inline void Py_XDECREF(PyObject* object)
{
    if (object) Py_DECREF(object);
}

/* The facts of the interface, as an API-1012 interpreter lays them out. */
namespace wexl_api1012_facts {

template <class A, class B> struct same { enum { value = 0 }; };
template <class A> struct same<A, A> { enum { value = 1 }; };

#if defined(__x86_64__)
enum {
    pointer = 8,
    type_at = 8, object_size = 16,                     /* int count, padding, type */
    dealloc_at = 40,                                   /* after ob_size, tp_name, two int sizes */
    method_name_at = 0, method_function_at = 8, method_flags_at = 16, method_doc_at = 24,
    method_size = 32,
    function_method_at = 16, function_self_at = 24,
};
#elif defined(__i386__)
enum {
    pointer = 4,
    type_at = 4, object_size = 8,
    dealloc_at = 24,
    method_name_at = 0, method_function_at = 4, method_flags_at = 8, method_doc_at = 12,
    method_size = 16,
    function_method_at = 8, function_self_at = 12,
};
#else
#error "the API-1012 interface is written down for x86-64 and i386 only"
#endif

static_assert(sizeof(void*) == pointer, "the processor's pointers are not as written down");

/* Every object starts with an int reference count; the type pointer follows. */
static_assert(same<decltype(PyObject::ob_refcnt), int>::value, "an object's reference count is an int");
static_assert(offsetof(PyObject, ob_refcnt) == 0, "an object starts with its reference count");
static_assert(offsetof(PyObject, ob_type) == type_at, "an object's type pointer is misplaced");
static_assert(sizeof(PyObject) == object_size, "an object's head has the wrong size");
static_assert(same<decltype(PyTypeObject::ob_refcnt), int>::value
                  && offsetof(PyTypeObject, ob_type) == type_at,
              "a type object starts with an object's head");
static_assert(offsetof(PyTypeObject, tp_dealloc) == dealloc_at, "a type's deallocator is misplaced");

/* The method table the module hands over, and the C function objects it reads. */
static_assert(sizeof(PyMethodDef) == method_size, "a method description has the wrong size");
static_assert(offsetof(PyMethodDef, ml_name) == method_name_at
                  && offsetof(PyMethodDef, ml_meth) == method_function_at
                  && offsetof(PyMethodDef, ml_flags) == method_flags_at
                  && offsetof(PyMethodDef, ml_doc) == method_doc_at,
              "a method description's fields are misplaced");
static_assert(same<decltype(PyMethodDef::ml_flags), int>::value, "a method's flags are an int");
static_assert(same<PyCFunction, PyObject* (*)(PyObject*, PyObject*)>::value,
              "a C function takes its self and its argument");
static_assert(same<decltype(PyCFunctionObject::ob_refcnt), int>::value
                  && offsetof(PyCFunctionObject, ob_type) == type_at
                  && offsetof(PyCFunctionObject, m_ml) == function_method_at
                  && offsetof(PyCFunctionObject, m_self) == function_self_at,
              "a C function object's fields are misplaced");

/* Sizes and indices are C ints, integers C longs, the API version an int. */
static_assert(same<decltype(PyList_New), PyObject*(int)>::value, "PyList_New takes an int size");
static_assert(same<decltype(PyList_SetItem), int(PyObject*, int, PyObject*)>::value,
              "PyList_SetItem takes an int index");
static_assert(same<decltype(PyInt_FromLong), PyObject*(long)>::value, "PyInt_FromLong takes a long");
static_assert(same<decltype(Py_InitModule4),
                   PyObject*(const char*, PyMethodDef*, const char*, PyObject*, int)>::value,
              "Py_InitModule4 takes an int API version");

static_assert(PYTHON_API_VERSION == 1012, "the API version is 1012");
static_assert(METH_OLDARGS == 0 && METH_NOARGS == 4, "the calling conventions' flags");

}  /* namespace wexl_api1012_facts */
#endif

#endif
