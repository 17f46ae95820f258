/* The part of the Python 2.3/2.4 interpreter interface (API version 1012) that
 * this module uses, declared from that API's documented object layout: reference
 * counts and sizes are C ints, and every module registers through Py_InitModule4.
 * The functions are resolved in the interpreter that loads the module. */
#ifndef WEXL_API1012_PYTHON_H
#define WEXL_API1012_PYTHON_H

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
PyObject* PyObject_CallMethod(PyObject* object, char* name, char* format, ...);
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
#endif

#endif
