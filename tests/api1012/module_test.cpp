// The x86-64 API-1012 build of the module, loaded into the host interpreter: its
// registration, its old-style argument handling, the object tree it returns, and
// the ownership of every reference it makes, on success, on a parse failure and
// when any Python object it asks for cannot be made.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fd2Capture.hpp"
#include "host.hpp"

namespace {

const char* const moduleNames[] = {
    "wexl_parser", "wexl_parser64", "wexl_parser32_1012",
    "wexl_parser32_1013", "wexl_parser64_1012", "wexl_parser64_1013",
};

// Every statement form in every block, conditions of every kind, a byte above
// 127, a header name replaced by the game's and repeated volume names.
const std::string everyForm = std::string(R"(# every form
header {
    version 3
    author "Ann Example"
    name "replaced by the game's name"
    version 4
}
game "Caf)") + "\xe9" + R"( Quest" {
    exe_name quest.exe
    volumename "DISC_1"
    volumename 'D'
    volumename "DISC_1"
    gamenote "General note"
    shortcut "Quest" quest.exe `echo -w`
    speed 640
    if region = "EU" and not (lang != de or false) {
        gamenote 'x'
        if true {}
    }
    installer {
        copy "DATA\\*.*"
        if size >= 100 or ram contains 64 { mode safe }
    }
    run {
        shortcut a b c
        if (false) { speed 1 }
    }
}
)";

const char* const everyFormTree =
    R"({'game': {)"
    R"('installer': [['set', '', 'copy', 'DATA\\*.*', 21], )"
    R"(['if', [[7, 'size', '>=', '100'], [7, 'ram', 'contains', '64'], [3]], [['set', '', 'mode', 'safe', 22]], 22]], )"
    R"('run': [['shortcut', 'a', 'b', 'c'], ['if', [[5], [0], [6]], [['set', '', 'speed', '1', 26]], 26]], )"
    R"('general': [['gamenote', 'General note'], ['shortcut', 'Quest', 'quest.exe', ''], )"
    R"(['set', '', 'speed', '640', 15], )"
    R"(['if', [[7, 'region', '=', 'EU'], [5], [7, 'lang', '!=', 'de'], [0], [3], [6], [4], [2]], )"
    R"([['gamenote', 'x'], ['if', [[1]], [], 18]], 16]], )"
    R"('exe': 'quest.exe', 'volume': ['DISC_1', 'D', 'DISC_1']}, )"
    R"('header': {'author': 'Ann Example', 'name': 'Caf\xe9 Quest', 'version': '4'}})";

const std::string syntaxError = "header {\n  version = 3\n}\n";

// Fixtures are written into one folder per run, removed at exit.
class FixtureFolder {
public:
    FixtureFolder()
    {
        char pattern[] = "/tmp/wexl_api1012_XXXXXX";
        folder = mkdtemp(pattern) ? pattern : "";
    }
    ~FixtureFolder() { std::filesystem::remove_all(folder); }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    std::string write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

private:
    std::string folder;
};

const FixtureFolder fixtures;

std::string loadError;

// The module, loaded once. RTLD_NOW fails unless the host defines every import.
void* module()
{
    static void* const handle = [] {
        void* loaded = dlopen(WEXL_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (!loaded) loadError = dlerror();
        return loaded;
    }();
    return handle;
}

// What Python would call for wexl_parser64_1012.load.
PyCFunction loadFunction()
{
    host::registrations.clear();
    auto init = reinterpret_cast<void (*)()>(dlsym(module(), "initwexl_parser64_1012"));
    if (!init) return nullptr;
    init();
    return host::registrations.at(0).methods[0].ml_meth;
}

// Everything a call leaves behind.
struct Outcome {
    PyObject* result = nullptr;
    host::Error error;
    std::string written;  // to file descriptor 2, where std::cerr goes
    bool threw = false;   // a C++ exception left the module: an interpreter would die
};

Outcome call(PyObject* argument)
{
    Outcome outcome;
    static const PyCFunction load = loadFunction();
    if (!load) {
        outcome.written = "no load function";
        return outcome;
    }
    Fd2Capture fd2;
    try {
        outcome.result = load(nullptr, argument);
    } catch (...) {
        outcome.threw = true;
    }
    outcome.written = fd2.finish();
    outcome.error = host::takeError();
    return outcome;
}

// A failed call: null, the argument as it was, and nothing left once it is dropped.
void expectFailedCleanly(const Outcome& outcome, PyObject* argument)
{
    EXPECT_FALSE(outcome.threw);
    EXPECT_EQ(outcome.result, nullptr) << host::repr(outcome.result);
    if (argument) {
        EXPECT_EQ(argument->ob_refcnt, 1);
    }
    Py_XDECREF(argument);
    EXPECT_EQ(host::liveObjects(), 0);
    EXPECT_EQ(host::takeProblems(), std::vector<std::string>());
    host::forgetObjects();
}

// A successful call: the tree, its sole owners, and its release by one Py_DECREF.
void expectTree(const Outcome& outcome, PyObject* argument, const std::string& tree)
{
    EXPECT_FALSE(outcome.threw);
    ASSERT_NE(outcome.result, nullptr) << outcome.error.type << ": " << outcome.error.message;
    EXPECT_EQ(outcome.error.type, "");
    EXPECT_EQ(outcome.written, "");
    EXPECT_EQ(host::repr(outcome.result), tree);
    EXPECT_EQ(host::soleOwnersBelow(outcome.result), host::liveObjects() - 1);
    EXPECT_EQ(argument->ob_refcnt, 1);
    Py_DECREF(outcome.result);
    Py_DECREF(argument);
    EXPECT_EQ(host::liveObjects(), 0);
    EXPECT_EQ(host::takeProblems(), std::vector<std::string>());
    host::forgetObjects();
}

TEST(Api1012Module, EveryInitFunctionRegistersItsNameAndTheMethodTable)
{
    void* handle = module();
    ASSERT_NE(handle, nullptr) << loadError;
    for (const char* name : moduleNames) {
        SCOPED_TRACE(name);
        host::registrations.clear();
        auto init = reinterpret_cast<void (*)()>(dlsym(handle, ("init" + std::string(name)).c_str()));
        ASSERT_NE(init, nullptr);
        init();
        ASSERT_EQ(host::registrations.size(), 1u);
        const host::Registration& registration = host::registrations[0];
        EXPECT_EQ(registration.name, name);
        EXPECT_EQ(registration.doc, nullptr);
        EXPECT_EQ(registration.self, nullptr);
        EXPECT_EQ(registration.apiVersion, 1012);

        const PyMethodDef* table = registration.methods;
        ASSERT_NE(table, nullptr);
        EXPECT_STREQ(table[0].ml_name, "load");
        EXPECT_STREQ(table[1].ml_name, "wexl_load");
        for (int entry : {0, 1}) {
            EXPECT_NE(table[entry].ml_meth, nullptr);
            EXPECT_EQ(table[entry].ml_meth, table[0].ml_meth);
            EXPECT_EQ(table[entry].ml_flags, METH_OLDARGS);
            EXPECT_EQ(table[entry].ml_doc, nullptr);
        }
        EXPECT_EQ(table[2].ml_name, nullptr);
        EXPECT_EQ(table[2].ml_meth, nullptr);
        EXPECT_EQ(table[2].ml_flags, 0);
        EXPECT_EQ(table[2].ml_doc, nullptr);
    }
}

// Old-style arguments: none arrives as null, several as their tuple. A refused
// argument writes nothing and leaves nothing.
TEST(Api1012Module, ArgumentsThatAreNoPathAreRefusedWithTypeError)
{
    // Were this file read, its syntax error would be written.
    const std::string path = fixtures.write("refused.wexl", syntaxError);
    struct Case {
        const char* name;
        PyObject* (*make)(const std::string& path);
        const char* message;  // null: any text
    };
    const Case cases[] = {
        {"no argument", [](const std::string&) -> PyObject* { return nullptr; }, nullptr},
        {"a number", [](const std::string&) { return host::newInt(5); },
         "expected string or Unicode object, int found"},
        {"two paths", [](const std::string& p) { return host::newTuple({host::newString(p), host::newString(p)}); },
         "expected string or Unicode object, tuple found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PyObject* argument = c.make(path);
        const Outcome outcome = call(argument);
        EXPECT_EQ(outcome.error.type, "TypeError");
        if (c.message) {
            EXPECT_EQ(outcome.error.message, c.message);
        }
        EXPECT_NE(outcome.error.message, "");
        EXPECT_EQ(outcome.written, "");
        expectFailedCleanly(outcome, argument);
    }
}

TEST(Api1012Module, EveryStatementFormBecomesItsObjectTree)
{
    const std::string path = fixtures.write("every_form.wexl", everyForm);
    // The path ends at its first NUL byte.
    for (const std::string& text : {path, path + std::string(1, '\0') + "ignored"}) {
        PyObject* argument = host::newString(text);
        expectTree(call(argument), argument, everyFormTree);
    }
}

TEST(Api1012Module, ParseFailuresWriteOneLineAndRaiseValueError)
{
    struct Case {
        const char* file;
        const char* text;  // null: no such file
        const char* position;
    };
    const Case cases[] = {
        {"syntax.wexl", "header {\n  version = 3\n}\n", ":2:11: unexpected token: ="},
        {"lexical.wexl", "header {\n  a 1\n}\ngame \"g\" {\n  b @\n", ":5:5: unexpected char: '@'"},
        {"missing.wexl", nullptr, ":1:1: expecting \"header\", found ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = c.text ? fixtures.write(c.file, c.text) : fixtures.path(c.file);
        const std::string message = "Parse exception: " + path + c.position;
        PyObject* argument = host::newString(path);
        const Outcome outcome = call(argument);
        EXPECT_EQ(outcome.written, message + "\n");
        EXPECT_EQ(outcome.error.type, "ValueError");
        EXPECT_EQ(outcome.error.message, message);
        expectFailedCleanly(outcome, argument);
    }
}

// Fails the first, the second, ... Python allocation of a load until one
// succeeds: each failure must give null with MemoryError and leave nothing.
TEST(Api1012Module, EveryFailedPythonAllocationGivesMemoryErrorAndLeavesNothing)
{
    const std::string path = fixtures.write("every_form.wexl", everyForm);
    long failAt = 1;
    for (;; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt));
        host::pythonAllocations.arm(failAt);
        PyObject* argument = host::newString(path);
        const Outcome outcome = call(argument);
        if (!host::pythonAllocations.fired) {
            host::pythonAllocations.arm(0);
            expectTree(outcome, argument, everyFormTree);
            break;
        }
        EXPECT_EQ(outcome.error.type, "MemoryError");
        EXPECT_EQ(outcome.written, "");
        expectFailedCleanly(outcome, argument);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(failAt, 100);  // the fixture's tree has more objects than that
}

}  // namespace
