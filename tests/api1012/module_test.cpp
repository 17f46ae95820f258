// The x86-64 API-1012 build of the module, loaded into the host interpreter: its
// registration, its old-style argument handling, the object tree it returns, and
// the ownership of every reference it makes, on success, on a parse failure and
// when any Python object it asks for cannot be made; and, whatever the calling
// process has set up (a locale, a broken standard error, a thread with a small
// stack), the same result, a line for every failure, and no import during a call.
#include "host.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fd2Capture.hpp"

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
    std::vector<std::string> imports;  // a call must import nothing
};

// One call, with fd 2 wherever it stands; what it writes goes there.
Outcome callUncaptured(PyObject* argument)
{
    Outcome outcome;
    static const PyCFunction load = loadFunction();
    if (!load) {
        outcome.written = "no load function";
        return outcome;
    }
    host::imports.clear();
    try {
        outcome.result = load(nullptr, argument);
    } catch (...) {
        outcome.threw = true;
    }
    outcome.error = host::takeError();
    outcome.imports = host::imports;
    return outcome;
}

Outcome call(PyObject* argument)
{
    Fd2Capture fd2;
    Outcome outcome = callUncaptured(argument);
    outcome.written += fd2.finish();
    return outcome;
}

// A failed call: null, the argument as it was, and nothing left once it is dropped.
void expectFailedCleanly(const Outcome& outcome, PyObject* argument)
{
    EXPECT_FALSE(outcome.threw);
    EXPECT_EQ(outcome.imports, std::vector<std::string>());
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
    EXPECT_EQ(outcome.imports, std::vector<std::string>());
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
        // The collector is looked for here, in the host in vain, and without trace.
        EXPECT_EQ(host::takeError().type, "");
        EXPECT_EQ(host::takeProblems(), std::vector<std::string>());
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

// No interpreter throws C++ exceptions, but whatever unwinds through the module
// (a fault of ours, the runtime, a replaced operator new) must end in the call's
// one line and a Python exception: MemoryError for a shortage of memory alone.
TEST(Api1012Module, ExceptionsOfEveryKindEndInOneLineAndTheirPythonException)
{
    const std::string path = fixtures.write("every_form.wexl", everyForm);
    struct Case {
        const char* name;
        void (*thrower)();
        const char* type;
        const char* message;
    };
    const Case cases[] = {
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, "MemoryError", "exception: std::bad_alloc"},
        {"another std::exception", [] { throw std::out_of_range("slot 9 of 4"); }, "RuntimeError",
         "exception: slot 9 of 4"},
        {"no standard exception", [] { throw 42; }, "RuntimeError", "exception: unknown exception"},
    };
    for (const Case& c : cases) {
        for (long at : {1, 50}) {
            SCOPED_TRACE(std::string(c.name) + " at Python allocation " + std::to_string(at));
            host::pythonAllocations.arm(at, c.thrower);
            PyObject* argument = host::newString(path);
            const Outcome outcome = call(argument);
            host::pythonAllocations.arm(0);
            EXPECT_EQ(outcome.written, c.message + std::string("\n"));
            EXPECT_EQ(outcome.error.type, c.type);
            EXPECT_EQ(outcome.error.message, c.message);
            expectFailedCleanly(outcome, argument);
        }
    }
}

// --- Whatever the calling process has set up ----------------------------------------

// Keywords and identifiers with a capital I, which the Turkish locales do not
// fold to i, and the tree they give wherever A to Z fold to a to z.
const std::string upperCase = "HEADER { VERSION 1 }\n"
                              "GAME \"X\" {\n"
                              "    IF VERSION = 1 AND NOT (INSTALLED != 0) { GAMENOTE \"I\" }\n"
                              "    INSTALLER { SHORTCUT \"I\" INIT.EXE \"\" }\n"
                              "    RUN { MEMORY 640 }\n"
                              "}\n";
const char* const upperCaseTree =
    R"({'game': {'installer': [['shortcut', 'I', 'INIT.EXE', '']], 'run': [['set', '', 'MEMORY', '640', 5]], )"
    R"('general': [['if', [[7, 'VERSION', '=', '1'], [5], [7, 'INSTALLED', '!=', '0'], [6], [4], [2]], )"
    R"([['gamenote', 'I']], 3]], 'exe': '', 'volume': []}, 'header': {'VERSION': '1', 'name': 'X'}})";

// A byte that the runtime's message shows as a number where it is not printable,
// as under "C", and as itself where the locale prints it, as ISO-8859-9 does.
const std::string highByte = "header { version 1 }\ngame \"X\" { \xe9 }\n";
const char* const highBytePosition = ":2:12: unexpected char: 0xE9";

// The locale of the calling thread, by name and by handle.
struct CallerLocale {
    std::string global;
    locale_t thread;

    bool operator==(const CallerLocale& other) const { return global == other.global && thread == other.thread; }
};

std::ostream& operator<<(std::ostream& out, const CallerLocale& locale)
{
    return out << locale.global << " " << static_cast<const void*>(locale.thread);
}

CallerLocale callerLocale() { return {setlocale(LC_ALL, nullptr), uselocale(locale_t())}; }

// The caller has set a Turkish locale for the process or for its thread alone; a
// call reads and reports as under "C" and leaves the caller's locale as it was.
TEST(Api1012Module, CallsReadAndReportAsUnderCWhateverLocaleTheCallerSet)
{
    const std::string folder = fixtures.path("locales");
    ASSERT_EQ(std::system(("sh " WEXL_MAKE_LOCALES " " + folder).c_str()), 0);
    setenv("LOCPATH", folder.c_str(), 1);
    const std::string upper = fixtures.write("upper.wexl", upperCase);
    const std::string high = fixtures.write("high.wexl", highByte);
    const std::string highMessage = "Parse exception: " + high + highBytePosition;

    struct Case {
        const char* locale;
        bool threadOnly;  // set with uselocale, not setlocale
    };
    const Case cases[] = {{"C", false}, {"tr_TR.UTF-8", false}, {"tr_TR.ISO-8859-9", false},
                          {"tr_TR.ISO-8859-9", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + (c.threadOnly ? " for the thread" : " for the process"));
        locale_t threadLocale = locale_t();
        if (c.threadOnly) {
            threadLocale = newlocale(LC_ALL_MASK, c.locale, locale_t());
            ASSERT_NE(threadLocale, locale_t());
            uselocale(threadLocale);
        } else {
            ASSERT_NE(setlocale(LC_ALL, c.locale), nullptr);
        }
        if (std::string(c.locale) == "tr_TR.ISO-8859-9") {
            ASSERT_EQ(std::tolower('I'), 0xfd);  // the locale folds as the fixture needs
        }
        const CallerLocale before = callerLocale();

        PyObject* argument = host::newString(upper);
        expectTree(call(argument), argument, upperCaseTree);
        EXPECT_EQ(callerLocale(), before);

        argument = host::newString(high);
        const Outcome outcome = call(argument);
        EXPECT_EQ(outcome.written, highMessage + "\n");
        EXPECT_EQ(outcome.error.type, "ValueError");
        EXPECT_EQ(outcome.error.message, highMessage);
        expectFailedCleanly(outcome, argument);
        EXPECT_EQ(callerLocale(), before);

        uselocale(LC_GLOBAL_LOCALE);
        if (threadLocale) freelocale(threadLocale);
        setlocale(LC_ALL, "C");
    }
}

// Once a write to fd 2 has failed, every later failed call still writes its line,
// and std::cerr, which the caller's own code shares, is left with the state and
// the exception mask it was found with, whatever they were.
TEST(Api1012Module, EveryFailedCallWritesItsLineWhateverBecameOfEarlierWrites)
{
    const std::string path = fixtures.write("syntax.wexl", syntaxError);
    const std::string message = "Parse exception: " + path + ":2:11: unexpected token: =";
    struct Breaker {
        const char* name;
        void (*apply)();
    };
    const Breaker breakers[] = {
        {"fd 2 closed", [] { close(2); }},
        {"fd 2 a pipe without reader", [] {
             int ends[2];
             if (pipe(ends) != 0) return;
             close(ends[0]);
             dup2(ends[1], 2);
             close(ends[1]);
         }},
    };
    struct Stream {
        const char* name;
        std::ios_base::iostate mask;
        std::ios_base::iostate state;
    };
    const Stream streams[] = {
        {"cerr as usual", std::ios_base::goodbit, std::ios_base::goodbit},
        {"cerr throwing on failure", std::ios_base::badbit | std::ios_base::failbit, std::ios_base::goodbit},
        {"cerr failed before", std::ios_base::goodbit, std::ios_base::badbit},
    };
    // As in the interpreter, a write to a pipe without reader fails with EPIPE.
    void (*const sigpipe)(int) = std::signal(SIGPIPE, SIG_IGN);
    for (const Breaker& breaker : breakers) {
        for (const Stream& stream : streams) {
            SCOPED_TRACE(std::string(breaker.name) + ", " + stream.name);
            std::cerr.exceptions(stream.mask);
            std::cerr.clear(stream.state);
            Fd2Capture file;
            const int kept = dup(2);
            breaker.apply();
            std::vector<Outcome> outcomes;
            PyObject* argument = host::newString(path);
            outcomes.push_back(callUncaptured(argument));
            dup2(kept, 2);
            close(kept);
            for (int again = 0; again < 2; ++again) outcomes.push_back(callUncaptured(argument));
            EXPECT_EQ(file.finish(), message + "\n" + message + "\n");
            EXPECT_EQ(std::cerr.rdstate(), stream.state);
            EXPECT_EQ(std::cerr.exceptions(), stream.mask);
            std::cerr.exceptions(std::ios_base::goodbit);
            std::cerr.clear();
            for (const Outcome& outcome : outcomes) {
                EXPECT_FALSE(outcome.threw);
                EXPECT_EQ(outcome.result, nullptr);
                EXPECT_EQ(outcome.error.type, "ValueError");
                EXPECT_EQ(outcome.error.message, message);
            }
            expectFailedCleanly(Outcome(), argument);
        }
    }
    std::signal(SIGPIPE, sigpipe);
}

// What a call in a thread of the given stack size gave, told by a child process
// (a crash there is a finding, not the end of this program): "tree" for the
// expected result, owned and released as it should be; "refused: " and the
// message for a ValueError; anything else is described.
std::string callOnStack(const std::string& path, std::size_t stackBytes, const std::string& tree)
{
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        struct Call {
            PyObject* argument;
            Outcome outcome;
        } work{host::newString(path), Outcome()};
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, stackBytes);
        pthread_t thread;
        std::string told;
        // The result is checked on the child's main thread, with a stack of the usual size.
        if (pthread_create(&thread, &attributes,
                           [](void* data) -> void* {
                               Call* work = static_cast<Call*>(data);
                               work->outcome = call(work->argument);
                               return nullptr;
                           },
                           &work) != 0) {
            told = "no thread";
        } else {
            pthread_join(thread, nullptr);
            const Outcome& outcome = work.outcome;
            if (outcome.result) {
                const std::string got = host::repr(outcome.result);
                std::size_t same = 0;
                while (same < got.size() && same < tree.size() && got[same] == tree[same]) ++same;
                told = got == tree ? "tree"
                                   : "another tree, from byte " + std::to_string(same) + ": " + got.substr(same, 80);
                Py_DECREF(outcome.result);
            } else if (outcome.error.type == "ValueError" && outcome.written == outcome.error.message + "\n") {
                told = "refused: " + outcome.error.message;
            } else {
                told = "failed: " + outcome.error.type + ": " + outcome.error.message + "; wrote " + outcome.written;
            }
            Py_DECREF(work.argument);
            if (outcome.threw) told += "; a C++ exception left the call";
            if (host::liveObjects() != 0) told += "; objects left";
            for (const std::string& problem : host::takeProblems()) told += "; " + problem;
        }
        if (write(report[1], told.data(), told.size()) < 0) _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string told;
    char buffer[4096];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) told.append(buffer, got);
    close(report[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return "no child";
    if (WIFSIGNALED(status)) return "crashed with signal " + std::to_string(WTERMSIG(status));
    return told;
}

// Whatever the thread's stack, a file gives its whole result or is refused for
// want of stack, at the level that would not fit: it never crashes the caller.
TEST(Api1012Module, ThreadsWithSmallStacksGetTheResultOrTheRefusalNeverACrash)
{
    const std::string lackOfStack = "too little stack left for another level of if blocks and parentheses";
    const std::string tooDeep = "more than 1000 levels of if blocks and parentheses";
    const std::string game = "header { version 1 }\ngame \"X\" {\n";
    const std::string blocks = "installer { }\nrun { }\n}\n";
    auto repeat = [](const std::string& text, int times) {
        std::string repeated;
        for (int n = 0; n < times; ++n) repeated += text;
        return repeated;
    };
    auto tree = [](const std::string& general) {
        return "{'game': {'installer': [], 'run': [], 'general': [" + general
               + "], 'exe': '', 'volume': []}, 'header': {'name': 'X', 'version': '1'}}";
    };
    // One if around 999 parentheses: 1,000 levels, the most allowed.
    const int parens = 999;
    const std::string comparison = "[7, 'a', '=', '1']";
    const std::string parenItems = repeat("[5], ", parens) + comparison + repeat(", [6]", parens);
    const std::string notItems = repeat("[5], ", parens) + comparison + repeat(", [6], [4]", parens);
    // 1,000 ifs, one a line, each inside the one before.
    const int ifs = 1000;
    std::string nestedIfs;
    for (int level = ifs; level >= 1; --level)
        nestedIfs = "['if', [[1]], [" + nestedIfs + "], " + std::to_string(level + 2) + "]";

    enum Expected { Tree, TreeOrLackOfStack, Refusal };
    struct Case {
        const char* name;
        std::string text;
        Expected expected;
        std::string tree;
    };
    const Case cases[] = {
        {"a small file", everyForm, Tree, everyFormTree},
        {"1,000 levels of parentheses",
         game + "if " + std::string(parens, '(') + "a = 1" + std::string(parens, ')') + " { }\n" + blocks,
         TreeOrLackOfStack, tree("['if', [" + parenItems + "], [], 3]")},
        {"1,000 levels of negated parentheses",
         game + "if " + repeat("not (", parens) + "a = 1" + std::string(parens, ')') + " { }\n" + blocks,
         TreeOrLackOfStack, tree("['if', [" + notItems + "], [], 3]")},
        {"1,000 levels of ifs", game + repeat("if true {\n", ifs) + repeat("}", ifs) + "\n" + blocks,
         TreeOrLackOfStack, tree(nestedIfs)},
        {"200,000 levels of parentheses", game + "if " + std::string(200000, '(') + "a = 1", Refusal, ""},
    };
    for (const Case& c : cases) {
        const std::string path = fixtures.write("deep.wexl", c.text);
        // The one-line refusal at the level that opened too many, for the reason given.
        auto refusedFor = [&path](const std::string& told, const std::string& reason) {
            const std::string start = "refused: Parse exception: " + path + ":";
            return told.size() > start.size() + reason.size() && told.compare(0, start.size(), start) == 0
                   && told.compare(told.size() - reason.size(), reason.size(), reason) == 0;
        };
        for (std::size_t kib : {64, 256, 512}) {
            SCOPED_TRACE(std::string(c.name) + " on a stack of " + std::to_string(kib) + " KiB");
            const std::string told = callOnStack(path, kib * 1024, c.tree);
            switch (c.expected) {
            case Tree:
                EXPECT_EQ(told, "tree");
                break;
            case TreeOrLackOfStack:
                EXPECT_TRUE(told == "tree" || refusedFor(told, lackOfStack)) << told;
                break;
            case Refusal:
                EXPECT_TRUE(refusedFor(told, tooDeep) || refusedFor(told, lackOfStack)) << told;
                break;
            }
        }
    }
}

}  // namespace
