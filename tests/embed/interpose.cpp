#include "interpose.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace interpose {

Watch watch;

namespace {

const void* moduleBase = nullptr;

template <class Function> Function real(const char* name)
{
    void* address = dlsym(RTLD_NEXT, name);
    if (!address) {
        std::fprintf(stderr, "no %s after the host\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(address);
}

bool fromModule(const void* caller)
{
    Dl_info info;
    return watch.on && moduleBase && dladdr(caller, &info) && info.dli_fbase == moduleBase;
}

// Records a new object of the module's. Cached objects (small integers, strings of
// one byte or none) come back with more than the one reference handed out.
PyObject* keep(bool byModule, PyObject* object)
{
    if (!byModule || !object || Py_REFCNT(object) != 1) return object;
    if (watch.made.size() == watch.made.capacity()) {
        watch.madeOverflow = true;
        return object;
    }
    Py_INCREF(object);
    watch.made.push_back(object);
    return object;
}

int keep(bool, int status) { return status; }

template <class Pointer> void checkArgument(Pointer* argument)
{
    if (!argument) ++watch.nullArguments;
}

template <class Value> void checkArgument(Value) {}

// The one shape of every interposed function of the interpreter, whose type it
// takes: the real one is found after the host; a call from the module has its
// pointer arguments checked, may be refused as a shortage of memory, and has the
// new object it makes recorded.
template <class Signature> class Interposed;

template <class Result, class... Arguments> class Interposed<Result(Arguments...)> {
public:
    explicit Interposed(const char* name) : next(real<Result (*)(Arguments...)>(name)) {}

    // `taken`: an argument that the real function takes over even when it fails.
    Result operator()(const void* caller, PyObject* taken, Arguments... arguments) const
    {
        const bool byModule = fromModule(caller);
        if (byModule) (checkArgument(arguments), ...);
        if (byModule && watch.python.refuseNext()) {
            Py_XDECREF(taken);
            PyErr_NoMemory();
            if constexpr (std::is_pointer_v<Result>) return nullptr;
            else return -1;
        }
        return keep(byModule, next(arguments...));
    }

private:
    Result (*next)(Arguments...);
};

struct NotAStandardException {};

[[noreturn]] void throwRefusal()
{
    switch (watch.thrown) {
    case Thrown::LengthError:
        throw std::length_error("test length");
    case Thrown::Unknown:
        throw NotAStandardException();
    case Thrown::BadAlloc:
        break;
    }
    throw std::bad_alloc();
}

// Every block carries a header that links it into the list of live blocks and
// says which allocation of the watch made it.
struct alignas(std::max_align_t) Block {
    Block* previous;
    Block* next;
    long watchNumber;  // 0 outside a watch
    long allocation;   // 1 for the first of its watch
};

Block live = {&live, &live, 0, 0};
long watchNumber = 0;

void* allocate(std::size_t size)
{
    if (watch.on && watch.allocations.refuseNext()) throwRefusal();
    Block* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!block) throw std::bad_alloc();
    block->watchNumber = watch.on ? watchNumber : 0;
    block->allocation = watch.allocations.calls;
    block->previous = live.previous;
    block->next = &live;
    live.previous->next = block;
    live.previous = block;
    return block + 1;
}

void deallocate(void* data)
{
    if (!data) return;
    Block* block = static_cast<Block*>(data) - 1;
    block->previous->next = block->next;
    block->next->previous = block->previous;
    std::free(block);
}

}  // namespace

void watchModule(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    Dl_info info;
    void* init = handle ? dlsym(handle, "initwexl_parser") : nullptr;
    if (!init || !dladdr(init, &info)) {
        std::fprintf(stderr, "%s is not loaded\n", path);
        std::abort();
    }
    moduleBase = info.dli_fbase;
    dlclose(handle);
    watch.made.reserve(1 << 16);
    watch.leftAlive.reserve(1 << 16);
}

void begin(long pythonFailAt, long allocationFailAt, Thrown thrown)
{
    watch.python = Schedule{0, pythonFailAt, false};
    watch.allocations = Schedule{0, allocationFailAt, false};
    watch.thrown = thrown;
    watch.nullArguments = 0;
    watch.madeOverflow = false;
    watch.leftAlive.clear();
    ++watchNumber;
    watch.on = true;
}

void end()
{
    watch.on = false;
    for (Block* block = live.next; block != &live; block = block->next) {
        if (block->watchNumber == watchNumber) watch.leftAlive.push_back(block->allocation);
    }
}

long releaseMade()
{
    long stillHeld = 0;
    for (PyObject* object : watch.made) {
        if (Py_REFCNT(object) != 1) ++stillHeld;
        Py_DECREF(object);
    }
    watch.made.clear();
    return stillHeld;
}

}  // namespace interpose

using interpose::watch;

// --- The interpreter's object-making functions, as the module sees them ----------

using interpose::Interposed;

extern "C" {

PyObject* PyString_FromString(const char* text)
{
    static const Interposed<decltype(PyString_FromString)> forward(__func__);
    return forward(__builtin_return_address(0), nullptr, text);
}

PyObject* PyInt_FromLong(long value)
{
    static const Interposed<decltype(PyInt_FromLong)> forward(__func__);
    return forward(__builtin_return_address(0), nullptr, value);
}

PyObject* PyList_New(Py_ssize_t size)
{
    static const Interposed<decltype(PyList_New)> forward(__func__);
    return forward(__builtin_return_address(0), nullptr, size);
}

PyObject* PyDict_New()
{
    static const Interposed<decltype(PyDict_New)> forward(__func__);
    return forward(__builtin_return_address(0), nullptr);
}

int PyList_Append(PyObject* list, PyObject* item)
{
    static const Interposed<decltype(PyList_Append)> forward(__func__);
    return forward(__builtin_return_address(0), nullptr, list, item);
}

// Like the real one, a refusal still takes the item over.
int PyList_SetItem(PyObject* list, Py_ssize_t slot, PyObject* item)
{
    static const Interposed<decltype(PyList_SetItem)> forward(__func__);
    return forward(__builtin_return_address(0), item, list, slot, item);
}

int PyDict_SetItemString(PyObject* dict, const char* key, PyObject* value)
{
    static const Interposed<decltype(PyDict_SetItemString)> forward(__func__);
    return forward(__builtin_return_address(0), nullptr, dict, key, value);
}

}  // extern "C"

// --- The heap, as every piece of C++ in the process sees it ----------------------

void* operator new(std::size_t size) { return interpose::allocate(size); }
void* operator new[](std::size_t size) { return interpose::allocate(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return interpose::allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }

void operator delete(void* block) noexcept { interpose::deallocate(block); }
void operator delete[](void* block) noexcept { interpose::deallocate(block); }
void operator delete(void* block, std::size_t) noexcept { interpose::deallocate(block); }
void operator delete[](void* block, std::size_t) noexcept { interpose::deallocate(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { interpose::deallocate(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { interpose::deallocate(block); }
