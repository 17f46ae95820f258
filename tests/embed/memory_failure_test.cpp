// The module inside a real x86-64 Python 2.7, with memory running out at every
// point of a call in turn: each object creation or insertion the conversion makes,
// and each C++ allocation of the whole call (path copy, lexer, parser, tree,
// conversion, message). Every call must end in the complete result or in a
// MemoryError, without a crash, an escaping exception or anything left behind.
//
// usage: embed_host wexl_parser64_1013.so [gtest options]
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Fd2Capture.hpp"
#include "interpose.hpp"

namespace {

std::string modulePath;
std::string fixtureDir;
PyObject* loadFunction = nullptr;  // the module's load function
PyObject* listGcObjects = nullptr;  // gc.get_objects

struct Case {
    const char* name;
    std::string text;  // empty: no such file
};

// Every statement form in every block, if blocks nested three deep, every kind of
// condition item and operator, and statements past line 256, whose line numbers are
// new integer objects rather than shared small ones.
const std::string everyForm = R"(# every form of statement and condition
header {
    version 3
    author "The WEXL team"
    rating 'A'
    version 4
}

game "Castle of Shadows" {
    exe_name castle.exe
    volumename "CASTLE_CD1"
    volumename 'C'
    gamenote "Needs the original CD in the drive."
    installdir "C:\\Games\\Castle"
    shortcut "Castle of Shadows" castle.exe "Play the game"
    if version >= 2 and (region = "EU" or region != "UK") {
        gamenote "European release"
        if not cdrom contains "SETUP.EXE" or false {
            patch `cat patch.lst`
            if true { }
        }
    }
    installer {
        copy "DATA\\*.*"
        if size < 640 and size > -1.5 and name =~ "^c" and level <= 3 { memory 640 }
    }
    run {)" + std::string(256, '\n') + R"(
        windowed false
        if true { gamenote "windowed" shortcut a b c }
    }
}
)";

// The same file, refused in its last block: the whole parse runs, then the message
// is composed.
const std::string refusedAtTheEnd = everyForm.substr(0, everyForm.rfind('}', everyForm.rfind('}') - 1)) +
                                    "    if true { exe_name other.exe }\n    }\n}\n";

const std::vector<Case> cases = {
    {"every_form", everyForm},
    {"empty_blocks", "header { } game \"Empty\" { installer { } run { } }\n"},
    {"refused", refusedAtTheEnd},
    {"missing", ""},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string pathOf(const Case& c) { return fixtureDir + "/" + c.name + ".wexl"; }

long gcObjects()
{
    PyObject* all = PyObject_CallObject(listGcObjects, nullptr);
    if (!all) std::abort();
    const long count = PyList_Size(all);
    Py_DECREF(all);
    return count;
}

struct Outcome {
    bool succeeded = false;
    bool sameAsReference = false;
    std::string errorType;  // the Python exception's, if any
    std::string errorText;
    std::string messages;   // what the call wrote to fd 2
    interpose::Schedule python;
    interpose::Schedule allocations;
    long nullArguments = 0;
    bool madeOverflow = false;
    std::vector<long> leftAlive;  // which of the call's allocations made blocks still alive
    long leakedObjects = 0;
    long gcObjectsGained = 0;
};

void takeError(Outcome& outcome)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &traceback);
    outcome.errorType = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    outcome.errorType.erase(0, outcome.errorType.rfind('.') + 1);  // "exceptions."
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    outcome.errorText = text ? PyString_AsString(text) : "?";
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

// Loads one fixture, first without failures (the reference), then as often as asked
// under a failure schedule.
class Loader {
public:
    explicit Loader(const std::string& path) : path(PyString_FromString(path.c_str()))
    {
        first = call(0, 0, &referenceResult);
    }

    ~Loader()
    {
        Py_XDECREF(referenceResult);
        Py_XDECREF(path);
    }

    const Outcome& reference() const { return first; }

    // The pythonFailAt-th object call of the module and the allocationFailAt-th
    // operator new fail (0: none).
    Outcome load(long pythonFailAt, long allocationFailAt) { return call(pythonFailAt, allocationFailAt, nullptr); }

private:
    Outcome call(long pythonFailAt, long allocationFailAt, PyObject** keep)
    {
        Outcome outcome;
        const long objectsBefore = gcObjects();
        Fd2Capture fd2;
        interpose::begin(pythonFailAt, allocationFailAt);
        PyObject* result = PyObject_CallFunctionObjArgs(loadFunction, path, nullptr);
        interpose::end();
        outcome.messages = fd2.finish();
        const interpose::Watch& watch = interpose::watch;
        outcome.python = watch.python;
        outcome.allocations = watch.allocations;
        outcome.nullArguments = watch.nullArguments;
        outcome.madeOverflow = watch.madeOverflow;
        outcome.leftAlive = watch.leftAlive;
        outcome.succeeded = result != nullptr;
        takeError(outcome);
        if (keep) {
            *keep = result;
            interpose::releaseMade();
            return outcome;
        }
        outcome.sameAsReference =
            result ? referenceResult && PyObject_RichCompareBool(result, referenceResult, Py_EQ) == 1
                   : !referenceResult && outcome.errorType == first.errorType &&
                         outcome.errorText == first.errorText;
        outcome.sameAsReference = outcome.sameAsReference && outcome.messages == first.messages;
        Py_XDECREF(result);
        outcome.leakedObjects = interpose::releaseMade();
        outcome.gcObjectsGained = gcObjects() - objectsBefore;
        return outcome;
    }

    PyObject* path;
    PyObject* referenceResult = nullptr;
    Outcome first;
};

// No Python object of the call may outlive it, whatever failed.
void expectNoObjectLeft(const Outcome& outcome)
{
    EXPECT_EQ(outcome.nullArguments, 0) << "a null object was passed on";
    EXPECT_FALSE(outcome.madeOverflow);
    EXPECT_EQ(outcome.leakedObjects, 0) << "Python objects still referenced";
    EXPECT_EQ(outcome.gcObjectsGained, 0);
}

// Nor any C++ block, with one exception that is not ours to mend: the ANTLR
// runtime makes an object and then the reference-counted handle that is to own it
// (a token in CommonToken::factory, the lexer's input state and character buffer,
// the parser's input state). When the handle cannot be allocated, the object is
// lost. So a refused allocation may leave the (at most two) blocks made just
// before it, and nothing older: the tree and everything else are released.
void expectNoBlockLeft(const Outcome& outcome, long refused = 0)
{
    for (long allocation : outcome.leftAlive) {
        EXPECT_TRUE(refused && allocation < refused && allocation >= refused - 2)
            << "block of allocation " << allocation << " not released";
    }
}

class MemoryFailure : public testing::TestWithParam<Case> {};

TEST(ModuleCalls, ReachTheHostsInterposedFunctions)
{
    Loader loader(pathOf(cases[0]));
    const Outcome& outcome = loader.reference();
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_GT(outcome.python.calls, 50) << "the module's object calls bypass the host";
    EXPECT_GT(outcome.allocations.calls, 50) << "operator new bypasses the host";
    const Outcome again = loader.load(0, 0);
    expectNoObjectLeft(again);
    expectNoBlockLeft(again);
}

enum class Refused { ObjectCall, Allocation };

// Refuses call 1, 2, ... of one kind in turn, until a call runs through whole and
// gives the reference outcome. Every refusal must end the call in a MemoryError,
// which judge() looks at more closely. Returns the number of calls of that kind.
template <class Judge> long refuseEachInTurn(Loader& loader, Refused kind, Judge judge)
{
    const bool objectCalls = kind == Refused::ObjectCall;
    const long total = objectCalls ? loader.reference().python.calls : loader.reference().allocations.calls;
    long failAt = 1;
    for (;; ++failAt) {
        SCOPED_TRACE((objectCalls ? "object call " : "allocation ") + std::to_string(failAt) + " of " +
                     std::to_string(total) + " refused");
        const Outcome outcome = objectCalls ? loader.load(failAt, 0) : loader.load(0, failAt);
        expectNoObjectLeft(outcome);
        if (!(objectCalls ? outcome.python.failed : outcome.allocations.failed)) {
            EXPECT_TRUE(outcome.sameAsReference);
            expectNoBlockLeft(outcome);
            break;
        }
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(outcome.errorType, "MemoryError");
        judge(outcome, failAt);
        if (failAt > total) {
            ADD_FAILURE() << "more calls refused than the reference made";
            break;
        }
    }
    EXPECT_EQ(failAt, total + 1);
    EXPECT_TRUE(loader.load(0, 0).sameAsReference) << "a later call fares differently";
    return total;
}

TEST_P(MemoryFailure, EachRefusedObjectCallFailsTheWholeCall)
{
    Loader loader(pathOf(GetParam()));
    const long calls = refuseEachInTurn(loader, Refused::ObjectCall, [](const Outcome& outcome, long) {
        EXPECT_EQ(outcome.messages, "");
        expectNoBlockLeft(outcome);
    });
    std::printf("%s: %ld object calls, each refused once\n", GetParam().name, calls);
}

TEST_P(MemoryFailure, EachBadAllocBecomesOneMessageAndMemoryError)
{
    Loader loader(pathOf(GetParam()));
    long losingRuntimeObjects = 0;
    const long allocations = refuseEachInTurn(loader, Refused::Allocation, [&](const Outcome& outcome, long failAt) {
        EXPECT_EQ(outcome.errorText, "exception: std::bad_alloc");
        EXPECT_EQ(outcome.messages, "exception: std::bad_alloc\n");
        expectNoBlockLeft(outcome, failAt);
        if (!outcome.leftAlive.empty()) ++losingRuntimeObjects;
    });
    EXPECT_GT(allocations, 0) << "operator new bypasses the host";
    std::printf("%s: %ld allocations, each refused once; %ld of the refusals lost a runtime object\n",
                GetParam().name, allocations, losingRuntimeObjects);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MemoryFailure, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

void startInterpreter()
{
    Py_Initialize();
    PyObject* imp = PyImport_ImportModule("imp");
    PyObject* gc = PyImport_ImportModule("gc");
    if (!imp || !gc) std::abort();
    // Only our own drops may change the count of objects between two looks.
    PyObject* disabled = PyObject_CallMethod(gc, const_cast<char*>("disable"), nullptr);
    listGcObjects = PyObject_GetAttrString(gc, "get_objects");
    PyObject* module = PyObject_CallMethod(imp, const_cast<char*>("load_dynamic"), const_cast<char*>("ss"),
                                           "wexl_parser64_1013", modulePath.c_str());
    loadFunction = module ? PyObject_GetAttrString(module, "load") : nullptr;
    if (!disabled || !listGcObjects || !loadFunction) {
        PyErr_Print();
        std::abort();
    }
    Py_DECREF(disabled);
    Py_DECREF(module);
    Py_DECREF(gc);
    Py_DECREF(imp);
    interpose::watchModule(modulePath.c_str());
}

// The directory's path is long enough that copying a path needs the heap.
void writeFixtures()
{
    char pattern[] = "/tmp/wexl-embed-fixtures-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    fixtureDir = pattern;
    for (const Case& c : cases) {
        if (!c.text.empty()) std::ofstream(pathOf(c), std::ios::binary) << c.text;
    }
}

void removeFixtures()
{
    for (const Case& c : cases) std::remove(pathOf(c).c_str());
    rmdir(fixtureDir.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s wexl_parser64_1013.so [gtest options]\n", argv[0]);
        return 2;
    }
    char* absolute = realpath(argv[1], nullptr);
    if (!absolute) {
        std::perror(argv[1]);
        return 2;
    }
    modulePath = absolute;
    std::free(absolute);
    startInterpreter();
    writeFixtures();
    const int status = RUN_ALL_TESTS();
    removeFixtures();
    return status;
}
