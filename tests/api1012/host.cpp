// The host interpreter's objects and its API functions. The functions check what
// the module passes them and note every misuse as a problem instead of crashing,
// so that one run reports all of them.
#include "host.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

namespace host {
namespace {

// One kind of record serves every type; the type object says which fields count.
struct Object : PyObject {
    // One-based creation number that make() assigns and describe() prints, so two equal strings
    // can still be told apart in a report.
    long serial = 0;
    // Set by deallocObject, which keeps the record in memory. A pointer used after its release
    // therefore still leads to a readable record.
    bool freed = false;
    std::string text;                                        // str
    long number = 0;                                         // int
    // Owned references. A slot is null from PyList_New until PyList_SetItem fills it, so code that
    // walks the items has to allow for null.
    std::vector<PyObject*> items;                            // list, tuple
    std::vector<std::pair<std::string, PyObject*>> entries;  // dict, in insertion order
};

// Declared ahead because the type objects below store these addresses, while deallocObject itself
// needs the object table and the problem list that follow them.
void deallocObject(PyObject* object);
void deallocStatic(PyObject* object);

// What the host writes into the four unused bytes of every object's head. To a
// module that took the reference count for a 64-bit field, no count would ever
// reach zero: its releases would leave objects behind, or change these bytes.
constexpr std::uint32_t unusedMark = 0xa5a5a5a5;

// The values follow the field order of PyTypeObject. The last one matters most: Py_DECREF in the
// module jumps through tp_dealloc, which is how its releases reach the host. The type's own type
// stays null.
constexpr PyTypeObject typeOf(const char* name, std::int32_t size, destructor dealloc)
{
    return {{1, unusedMark, nullptr}, 0, name, size, 0, dealloc};
}

PyTypeObject stringType = typeOf("str", sizeof(Object), deallocObject);
PyTypeObject intType = typeOf("int", sizeof(Object), deallocObject);
PyTypeObject listType = typeOf("list", sizeof(Object), deallocObject);
PyTypeObject tupleType = typeOf("tuple", sizeof(Object), deallocObject);
PyTypeObject dictType = typeOf("dict", sizeof(Object), deallocObject);
// Instances of this type and the next are bare PyObject heads rather than Object records, and they
// are not entered in byAddress. live() therefore rejects one that is passed as an item.
PyTypeObject classType = typeOf("classobj", sizeof(PyObject), deallocStatic);
PyTypeObject moduleType = typeOf("module", sizeof(PyObject), deallocStatic);

// Exception classes and the module object live as long as the interpreter: a
// reference count that reaches zero is a fault of whoever released them.
PyObject typeError = {1, unusedMark, &classType};
PyObject valueError = {1, unusedMark, &classType};
PyObject memoryError = {1, unusedMark, &classType};
PyObject runtimeError = {1, unusedMark, &classType};
PyObject systemError = {1, unusedMark, &classType};  // the interpreter's answer to misuse
PyObject indexError = {1, unusedMark, &classType};
PyObject importError = {1, unusedMark, &classType};
PyObject moduleObject = {1, unusedMark, &moduleType};

std::vector<std::unique_ptr<Object>> objects;  // freed ones stay, so addresses stay unique
// Looking a pointer up here tells whether it is a host object without reading through it, so a
// stray pointer can be reported instead of dereferenced. Freed records stay in the map until
// forgetObjects.
std::unordered_map<const PyObject*, Object*> byAddress;
std::vector<std::string> problems;
// The interpreter's single error indicator, held as texts. An empty type means that no error is
// set.
Error error;

// Compares addresses, since a class object here carries no name of its own. Null means the pointer
// is none of the seven classes.
const char* exceptionName(const PyObject* type)
{
    if (type == &typeError) return "TypeError";
    if (type == &valueError) return "ValueError";
    if (type == &memoryError) return "MemoryError";
    if (type == &runtimeError) return "RuntimeError";
    if (type == &systemError) return "SystemError";
    if (type == &indexError) return "IndexError";
    if (type == &importError) return "ImportError";
    return nullptr;
}

// Replaces whatever error was pending and takes no reference to the type, so raising leaves the
// class's count at 1. An unknown type is noted as a problem and recorded under the name "?".
void raiseError(PyObject* type, const std::string& message)
{
    const char* name = exceptionName(type);
    if (!name) problems.push_back("an error was raised with an object that is no exception class");
    error = {name ? name : "?", message};
}

// Gives for example "str #3 'exe'" for a string and "list #4" for a list. It also works on freed
// records, because their text and serial are kept.
std::string describe(const Object* object)
{
    std::string text = std::string(object->ob_type->tp_name) + " #" + std::to_string(object->serial);
    if (object->ob_type == &stringType) text += " '" + object->text + "'";
    return text;
}

// Returns a new reference with count 1 that belongs to the caller. The records are held through
// unique_ptr, so their addresses stay put when the vector grows, which the byAddress keys and the
// module's pointers depend on.
Object* make(PyTypeObject* type)
{
    objects.push_back(std::make_unique<Object>());
    Object* object = objects.back().get();
    object->ob_refcnt = 1;
    object->unused = unusedMark;
    object->ob_type = type;
    // Read after the push, so the first object is #1. Numbering starts again once forgetObjects
    // has emptied the vector.
    object->serial = static_cast<long>(objects.size());
    byAddress[object] = object;
    return object;
}

// The live host object behind a pointer the module passed, or null (a problem).
Object* live(PyObject* object, const char* caller, const char* what)
{
    const std::string where = std::string(caller) + ": " + what;
    if (!object) {
        problems.push_back(where + " is null");
        return nullptr;
    }
    auto found = byAddress.find(object);
    if (found == byAddress.end()) {
        problems.push_back(where + " is no object of this interpreter");
        return nullptr;
    }
    if (found->second->freed) {
        problems.push_back(where + " is the freed " + describe(found->second));
        return nullptr;
    }
    return found->second;
}

// The live container of the given type, or null with the interpreter's error set.
Object* container(PyObject* object, PyTypeObject* type, const char* caller)
{
    // The type's name doubles as the description of the argument, giving messages such as
    // "PyList_Append: list is null".
    Object* found = live(object, caller, type->tp_name);
    if (found && found->ob_type != type) {
        problems.push_back(std::string(caller) + ": " + describe(found) + " is no " + type->tp_name);
        found = nullptr;
    }
    // Covers a dead pointer and a wrong type alike, so a caller that gets null can return its
    // failure value without raising anything itself.
    if (!found) raiseError(&systemError, std::string(caller) + ": bad internal call");
    return found;
}

PyObject* noMemory()
{
    raiseError(&memoryError, "");
    return nullptr;
}

// The container of an insertion that takes its own reference to a live item and
// may need memory; null, with the error raised, when it cannot go ahead.
Object* insertion(PyObject* pointer, PyTypeObject* type, PyObject* item, const char* caller)
{
    Object* target = container(pointer, type, caller);
    // Both arguments are looked up before either result is acted on, so one bad call can report a
    // bad container and a bad item together.
    Object* given = live(item, caller, "the item");
    if (!target) return nullptr;
    if (!given) {
        raiseError(&systemError, std::string(caller) + ": bad internal call");
        return nullptr;
    }
    // Comes last because failsNow() counts every call: an insertion refused for its arguments must
    // not use up a place in the injected sequence. The item's count is still untouched here, so on
    // failure its reference remains the caller's.
    if (pythonAllocations.failsNow()) {
        noMemory();
        return nullptr;
    }
    return target;
}

void deallocObject(PyObject* pointer)
{
    auto found = byAddress.find(pointer);
    if (found == byAddress.end()) {
        problems.push_back("tp_dealloc of an object this interpreter never made");
        return;
    }
    Object* object = found->second;
    if (object->freed) {
        problems.push_back(describe(object) + " freed twice");
        return;
    }
    // Py_DECREF calls the deallocator at exactly zero, so another count here means that tp_dealloc
    // was called in some other way.
    if (object->ob_refcnt != 0)
        problems.push_back(describe(object) + " freed with reference count " + std::to_string(object->ob_refcnt));
    // Marked and emptied before any child is released. If a child's release led back here, the
    // object would be reported as freed twice instead of being walked again.
    object->freed = true;
    std::vector<PyObject*> children = std::move(object->items);
    for (auto& entry : object->entries) children.push_back(entry.second);
    object->entries.clear();
    // Slots can be null: when the third item of a five-slot list fails to be made, the list is
    // dropped with slots 2, 3 and 4 still empty.
    for (PyObject* child : children) Py_XDECREF(child);
}

void deallocStatic(PyObject*)
{
    problems.push_back("an exception class or the module object was freed");
}

// Renders bytes in single quotes with escapes: a quote becomes \', a newline \n and the byte 0xe9
// \xe9. The loop variable is unsigned because a signed 0xe9 would be negative and print as
// ffffffe9, cut short by the buffer.
std::string quote(const std::string& bytes)
{
    std::string text = "'";
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '\'') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c == '\n') {
            text += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            // Room for the backslash, the x, two hex digits and the terminator.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        }
    }
    return text + "'";
}

}  // namespace

std::vector<Registration> registrations;
std::vector<std::string> imports;
// Counts the creations and insertions made through the API functions below. newString, newInt and
// newTuple do not consult it when called directly, so building arguments does not shift the count.
Injection pythonAllocations;

// Makes the n-th call of failsNow() from now on fail, once. With n = 3 two calls succeed, the
// third fails and the fourth succeeds again. With n = 0 none fails, because the counter is raised
// before it is compared.
void Injection::arm(long n, void (*throwing)())
{
    calls = 0;
    failAt = n;
    fired = false;
    thrower = throwing;
}

bool Injection::failsNow()
{
    if (++calls != failAt) return false;
    // Set before the thrower runs, since a thrower that throws leaves this function at once. If it
    // returns, or there is none, the call fails in the ordinary way with true.
    fired = true;
    if (thrower) thrower();
    return true;
}

// Keeps zero bytes inside the text, whereas PyString_FromString stops at the first one. The caller
// owns the new reference.
PyObject* newString(const std::string& bytes)
{
    Object* object = make(&stringType);
    object->text = bytes;
    return object;
}

PyObject* newInt(long value)
{
    Object* object = make(&intType);
    object->number = value;
    return object;
}

// Takes over the references passed in without raising their counts; they are released when the
// tuple is freed.
PyObject* newTuple(std::vector<PyObject*> items)
{
    Object* object = make(&tupleType);
    object->items = std::move(items);
    return object;
}

// Prints nested values recursively, dicts in insertion order, for example {'exe': 'a', 'volume':
// ['b', 'c']}. A tuple of one item prints as (1), without Python's trailing comma. The recursion
// relies on the objects forming no cycle.
std::string repr(PyObject* pointer)
{
    if (!pointer) return "NULL";
    auto found = byAddress.find(pointer);
    if (found == byAddress.end()) return "<foreign object>";
    const Object* object = found->second;
    if (object->freed) return "<freed " + describe(object) + ">";
    if (object->ob_type == &stringType) return quote(object->text);
    if (object->ob_type == &intType) return std::to_string(object->number);
    std::string text;
    if (object->ob_type == &dictType) {
        for (const auto& entry : object->entries)
            text += (text.empty() ? "" : ", ") + quote(entry.first) + ": " + repr(entry.second);
        return "{" + text + "}";
    }
    for (PyObject* item : object->items) text += (text.empty() ? "" : ", ") + repr(item);
    return object->ob_type == &listType ? "[" + text + "]" : "(" + text + ")";
}

Error takeError()
{
    Error taken = error;
    error = Error();
    return taken;
}

// Counts every unfreed record, including arguments built with newString and the like, so a leak
// shows as a difference between two readings.
long liveObjects()
{
    long count = 0;
    for (const auto& object : objects) count += !object->freed;
    return count;
}

// Counts the root and everything below it: a list of two strings gives 3. An item reached twice is
// counted twice, but its count of 2 is then reported as well. A null slot adds 0 and a problem.
long soleOwnersBelow(PyObject* root)
{
    Object* object = live(root, "result tree", "an item");
    if (!object) return 0;
    if (object->ob_refcnt != 1)
        problems.push_back(describe(object) + " in the result has reference count " + std::to_string(object->ob_refcnt));
    long count = 1;
    for (PyObject* item : object->items) count += soleOwnersBelow(item);
    for (const auto& entry : object->entries) count += soleOwnersBelow(entry.second);
    return count;
}

std::vector<std::string> takeProblems()
{
    for (const auto& object : objects) {
        // A release after the free takes the count from 0 to -1. Py_DECREF calls the deallocator
        // only at exactly 0, so such a release goes unnoticed until this sweep.
        if (object->freed && object->ob_refcnt != 0) {
            problems.push_back(describe(object.get()) + " has reference count "
                               + std::to_string(object->ob_refcnt) + " after it was freed");
            object->ob_refcnt = 0;  // reported once
        }
        if (object->unused != unusedMark) {
            problems.push_back("the unused bytes in the head of " + describe(object.get()) + " were written");
            object->unused = unusedMark;
        }
    }
    for (PyObject* fixed : {&typeError, &valueError, &memoryError, &runtimeError, &systemError, &indexError,
                            &importError, &moduleObject}) {
        if (fixed->ob_refcnt != 1 || fixed->unused != unusedMark)
            problems.push_back("the head of an exception class or of the module object was changed");
        // Put back to the starting state so that one change is not reported again by the next
        // call.
        fixed->ob_refcnt = 1;
        fixed->unused = unusedMark;
    }
    std::vector<std::string> taken;
    taken.swap(problems);
    return taken;
}

// Drops the records without releasing the references between them, so no deallocator runs.
// takeProblems has to come first, because its sweep reads these records. Pointers still held to
// the objects are invalid afterwards.
void forgetObjects()
{
    byAddress.clear();
    objects.clear();
}

}  // namespace host

using namespace host;

// --- What the module imports --------------------------------------------------

PyObject* PyExc_TypeError = &typeError;
PyObject* PyExc_ValueError = &valueError;
PyObject* PyExc_MemoryError = &memoryError;
PyObject* PyExc_RuntimeError = &runtimeError;

PyObject* Py_InitModule4(const char* name, PyMethodDef* methods, const char* doc, PyObject* self, int apiver)
{
    registrations.push_back({name ? name : "(null)", methods, doc, self, apiver});
    return &moduleObject;  // borrowed, as the interpreter's own
}

char* PyString_AsString(PyObject* string)
{
    Object* object = live(string, __func__, "the argument");
    if (!object) {
        raiseError(&systemError, "bad argument");
        return nullptr;
    }
    // A wrong type raises TypeError without noting a problem, since a Python caller can cause it
    // by passing a non-string to the module.
    if (object->ob_type != &stringType) {
        raiseError(&typeError, std::string("expected string or Unicode object, ") + object->ob_type->tp_name + " found");
        return nullptr;
    }
    // Points into the object's own storage, so the text is valid only while the string object's
    // record exists. An empty string gives a pointer to its terminator.
    return &object->text[0];
}

PyObject* PyString_FromString(const char* text)
{
    if (!text) {
        problems.push_back("PyString_FromString: the text is null");
        raiseError(&systemError, "null text");
        return nullptr;
    }
    if (pythonAllocations.failsNow()) return noMemory();
    return newString(text);
}

PyObject* PyInt_FromLong(long value)
{
    if (pythonAllocations.failsNow()) return noMemory();
    return newInt(value);
}

PyObject* PyList_New(int size)
{
    if (size < 0) {
        problems.push_back("PyList_New: negative size");
        raiseError(&systemError, "negative size");
        return nullptr;
    }
    if (pythonAllocations.failsNow()) return noMemory();
    Object* list = make(&listType);
    list->items.assign(size, nullptr);
    return list;
}

// Takes the item over, even when it refuses it, as the interpreter does.
int PyList_SetItem(PyObject* list, int index, PyObject* item)
{
    Object* target = container(list, &listType, __func__);
    Object* given = item ? live(item, __func__, "the item") : nullptr;
    if (!item) problems.push_back("PyList_SetItem: a null item for slot " + std::to_string(index));
    if (!target) {
        // The reference was handed over with the call, so a refusal has to release it here; a
        // caller that released it too would free the item twice.
        if (given) Py_DECREF(given);
        return -1;
    }
    if (index < 0 || index >= static_cast<int>(target->items.size())) {
        problems.push_back("PyList_SetItem: slot " + std::to_string(index) + " is out of range");
        if (given) Py_DECREF(given);
        raiseError(&indexError, "list assignment index out of range");
        return -1;
    }
    PyObject* old = target->items[index];
    if (old) problems.push_back("PyList_SetItem: slot " + std::to_string(index) + " set twice");
    // The new item is in place before the old one is released, so the list never holds a freed
    // object. A null or dead item leaves the slot null and the call still returns 0, with the
    // problem noted.
    target->items[index] = given;
    Py_XDECREF(old);
    return 0;
}

int PyList_Append(PyObject* list, PyObject* item)
{
    Object* target = insertion(list, &listType, item, __func__);
    if (!target) return -1;
    // Raised only after the insertion is certain to succeed. The caller keeps its own reference
    // either way, which the module's append() relies on when it drops its reference in both cases.
    Py_INCREF(item);
    target->items.push_back(item);
    return 0;
}

PyObject* PyDict_New()
{
    if (pythonAllocations.failsNow()) return noMemory();
    return make(&dictType);
}

int PyDict_SetItemString(PyObject* dict, const char* key, PyObject* item)
{
    if (!key) {
        problems.push_back("PyDict_SetItemString: the key is null");
        raiseError(&systemError, "bad internal call");
        return -1;
    }
    // The interpreter makes a string of the key, which can fail as well.
    Object* target = insertion(dict, &dictType, item, __func__);
    if (!target) return -1;
    // Raised before the old value is released: storing the same object again under its key would
    // otherwise free it at count 1. This way it goes to 2 and back to 1.
    Py_INCREF(item);
    for (auto& entry : target->entries) {
        if (entry.first == key) {
            PyObject* old = entry.second;
            entry.second = item;
            Py_DECREF(old);
            return 0;
        }
    }
    target->entries.emplace_back(key, item);
    return 0;
}

void PyErr_SetString(PyObject* type, const char* message)
{
    raiseError(type, message ? message : "");
}

PyObject* PyErr_Format(PyObject* type, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // The measuring pass uses up its argument list, so the writing pass needs a copy made
    // beforehand.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    // The length leaves out the terminator: "%s%s" with "exception: " and "x" gives 12. A negative
    // length, which signals a formatting error, yields an empty message.
    std::string message(length > 0 ? length : 0, '\0');
    // The extra byte lets the terminator land on the string's own closing zero; without it the
    // last character would be cut off.
    std::vsnprintf(&message[0], message.size() + 1, format, again);
    va_end(again);
    raiseError(type, message);
    return nullptr;
}

PyObject* PyErr_NoMemory()
{
    return noMemory();
}

// The stand-in has no modules to import, the cyclic collector's among them, so the
// module must go on without pausing it.
PyObject* PyImport_ImportModule(const char* name)
{
    imports.push_back(name ? name : "(null)");
    raiseError(&importError, std::string("No module named ") + (name ? name : "?"));
    return nullptr;
}

// No import succeeds, so there is nothing to ask an attribute of.
PyObject* PyObject_GetAttrString(PyObject*, const char* name)
{
    problems.push_back(std::string("PyObject_GetAttrString: asked for ") + (name ? name : "?")
                       + " of an object no call gave");
    raiseError(&systemError, "bad internal call");
    return nullptr;
}

int PyObject_IsTrue(PyObject*)
{
    problems.push_back("PyObject_IsTrue: called on an object no call gave");
    raiseError(&systemError, "bad internal call");
    return -1;
}

// The type of the functions of modules written in C; the host has no such module.
PyTypeObject PyCFunction_Type = typeOf("builtin_function_or_method", sizeof(PyObject), deallocStatic);

void PyErr_Clear()
{
    // Leaves the error set aside by PyErr_Fetch alone, so a fetch, a clear and a restore in that
    // order bring the first error back.
    error = Error();
}

// The indicator is kept aside as it stands; only its type travels as an object.
static Error fetched;

void PyErr_Fetch(PyObject** type, PyObject** value, PyObject** traceback)
{
    static PyObject* const classes[] = {&typeError, &valueError, &memoryError, &runtimeError,
                                        &systemError, &indexError, &importError};
    *type = *value = *traceback = nullptr;
    for (PyObject* candidate : classes) {
        // An error recorded as "?" matches no class, so the type stays null and PyErr_Restore then
        // leaves no error set.
        if (!error.type.empty() && error.type == exceptionName(candidate)) *type = candidate;
    }
    // There is room for one error: a second fetch before the restore replaces the first.
    fetched = error;
    error = Error();
}

void PyErr_Restore(PyObject* type, PyObject*, PyObject*)
{
    // The type serves only to tell whether an error was pending. Its name and message come from
    // the last fetch, so this restores nothing but an error that PyErr_Fetch took.
    error = type ? fetched : Error();
    fetched = Error();
}
