// The Python form of the statement tree. Every object made here is new and owned
// by exactly one container, so dropping the result dict frees all of it. Any
// failed creation or insertion ends the conversion: what was made is released and
// null is returned with the interpreter's error set.
#include "convert.hpp"

using WEXL::Ref;

namespace {

PyObject* text(const std::string& value) { return PyString_FromString(value.c_str()); }

// Puts a new item into a slot of a list made at its full length; the list takes
// the item over, even when it refuses it.
bool setSlot(PyObject* list, int slot, PyObject* item)
{
    return item && PyList_SetItem(list, slot, item) == 0;
}

// Appends a new item; the list takes its own reference and ours is dropped.
bool append(PyObject* list, PyObject* item)
{
    Ref owned(item);
    return owned && PyList_Append(list, owned.get()) == 0;
}

// Stores a new value under a key; the dict takes its own reference and ours is dropped.
bool store(PyObject* dict, const char* key, PyObject* value)
{
    Ref owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

template <class Element, class Convert>
PyObject* vectorToList(const std::vector<Element>& elements, Convert convert)
{
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const Element& element : elements) {
        if (!append(list.get(), convert(element))) return nullptr;
    }
    return list.release();
}

}  // namespace

PyObject* statementVectorToPyList(std::vector<WEXL::Statement*> statements)
{
    return vectorToList(statements, [](WEXL::Statement* s) { return s->dumpPython(); });
}

PyObject* conditionalVectorToPyList(std::vector<WEXL::Conditional*> items)
{
    return vectorToList(items, [](WEXL::Conditional* c) { return c->dumpPython(); });
}

PyObject* stringVectorToPyList(std::vector<std::string> texts)
{
    return vectorToList(texts, [](const std::string& t) { return text(t); });
}

namespace WEXL {

PyObject* DefineStatement::dumpPython()
{
    Ref list(PyList_New(5));
    if (!list
        || !setSlot(list.get(), 0, text("set"))
        || !setSlot(list.get(), 1, text(first))
        || !setSlot(list.get(), 2, text(name))
        || !setSlot(list.get(), 3, text(value))
        || !setSlot(list.get(), 4, PyInt_FromLong(getLine())))
        return nullptr;
    return list.release();
}

PyObject* ShortcutStatement::dumpPython()
{
    Ref list(PyList_New(4));
    if (!list
        || !setSlot(list.get(), 0, text("shortcut"))
        || !setSlot(list.get(), 1, text(first))
        || !setSlot(list.get(), 2, text(second))
        || !setSlot(list.get(), 3, text(third)))
        return nullptr;
    return list.release();
}

PyObject* GameNoteStatement::dumpPython()
{
    Ref list(PyList_New(2));
    if (!list
        || !setSlot(list.get(), 0, text("gamenote"))
        || !setSlot(list.get(), 1, text(note)))
        return nullptr;
    return list.release();
}

PyObject* ConditionalStatement::dumpPython()
{
    Ref list(PyList_New(0));
    if (!list
        || !append(list.get(), text("if"))
        || !append(list.get(), conditionalVectorToPyList(conditions))
        || !append(list.get(), statementVectorToPyList(block))
        || !append(list.get(), PyInt_FromLong(getLine())))
        return nullptr;
    return list.release();
}

PyObject* Conditional::dumpPython()
{
    if (code != Comparison) {
        Ref list(PyList_New(1));
        if (!list || !setSlot(list.get(), 0, PyInt_FromLong(code))) return nullptr;
        return list.release();
    }
    Ref list(PyList_New(4));
    if (!list
        || !setSlot(list.get(), 0, PyInt_FromLong(code))
        || !setSlot(list.get(), 1, text(operands[0]))
        || !setSlot(list.get(), 2, text(op))
        || !setSlot(list.get(), 3, text(operands[1])))
        return nullptr;
    return list.release();
}

PyObject* File::dumpPython()
{
    Ref result(PyDict_New());
    if (!result) return nullptr;
    Ref game(PyDict_New());
    if (!game
        || !store(game.get(), "installer", statementVectorToPyList(installer))
        || !store(game.get(), "run", statementVectorToPyList(run))
        || !store(game.get(), "general", statementVectorToPyList(general))
        || !store(game.get(), "exe", text(exe))
        || !store(game.get(), "volume", stringVectorToPyList(volume))
        || !store(result.get(), "game", game.release()))
        return nullptr;

    Ref names(PyDict_New());
    if (!names) return nullptr;
    for (const auto& entry : header) {
        if (!store(names.get(), entry.first.c_str(), text(entry.second))) return nullptr;
    }
    if (!store(result.get(), "header", names.release())) return nullptr;
    return result.release();
}

}  // namespace WEXL
