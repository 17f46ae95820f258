// The module inside a real x86-64 Python 2.7, with memory running out at every
// point of a call in turn: each object creation or insertion the conversion makes,
// and each C++ allocation of the whole call (path copy, lexer, parser, tree,
// conversion, message). Every call must end in the complete result or in a
// MemoryError, without a crash, an escaping exception or anything left behind, and
// with the cyclic collector as the caller had it. An allocation that throws another
// exception instead must end the call the same way in a RuntimeError naming it.
//
// usage: embed_host wexl_parser64_1013.so [gtest options]
#include <Python.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "Fd2Capture.hpp"
#include "interpose.hpp"

namespace {

std::string modulePath;
std::string fixtureDir;
PyObject* loadFunction = nullptr;  // the module's load function
// gc.get_objects, gc.isenabled, gc.enable, gc.disable and gc.collect
PyObject* listGcObjects = nullptr;
PyObject* collectorIsEnabled = nullptr;
PyObject* enableCollector = nullptr;
PyObject* disableCollector = nullptr;
PyObject* collect = nullptr;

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

// A new reference to what a function of gc returns; there is no test without it.
PyObject* callGc(PyObject* function)
{
    PyObject* result = PyObject_CallObject(function, nullptr);
    if (!result) {
        PyErr_Print();
        std::abort();
    }
    return result;
}

long gcObjects()
{
    PyObject* all = callGc(listGcObjects);
    const long count = PyList_Size(all);
    Py_DECREF(all);
    return count;
}

bool collectorEnabled()
{
    PyObject* enabled = callGc(collectorIsEnabled);
    const bool on = PyObject_IsTrue(enabled) == 1;
    Py_DECREF(enabled);
    return on;
}

void setCollector(bool on) { Py_DECREF(callGc(on ? enableCollector : disableCollector)); }

struct Outcome {
    bool succeeded = false;
    bool sameAsReference = false;
    std::string errorType;  // the Python exception's, if any
    std::string errorText;
    std::string messages;   // what the call wrote to fd 2
    bool collectorAsFound = false;  // enabled after the call exactly if it was before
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
// under a failure schedule, each time with the cyclic collector enabled or disabled
// as the caller would have it.
class Loader {
public:
    Loader(const std::string& path, bool collectorOn)
        : path(PyString_FromString(path.c_str())), collectorOn(collectorOn)
    {
        // With nothing left to collect, a pass of the collector during a call frees
        // nothing, and counting objects stays exact.
        if (collectorOn) Py_DECREF(callGc(collect));
        first = call(0, 0, interpose::Thrown::BadAlloc, &referenceResult);
    }

    ~Loader()
    {
        Py_XDECREF(referenceResult);
        Py_XDECREF(path);
    }

    const Outcome& reference() const { return first; }

    // The pythonFailAt-th object call of the module and the allocationFailAt-th
    // operator new fail (0: none); that operator new throws as `thrown` says.
    Outcome load(long pythonFailAt, long allocationFailAt, interpose::Thrown thrown = interpose::Thrown::BadAlloc)
    {
        return call(pythonFailAt, allocationFailAt, thrown, nullptr);
    }

private:
    Outcome call(long pythonFailAt, long allocationFailAt, interpose::Thrown thrown, PyObject** keep)
    {
        Outcome outcome;
        setCollector(collectorOn);
        const long objectsBefore = gcObjects();
        Fd2Capture fd2;
        interpose::begin(pythonFailAt, allocationFailAt, thrown);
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
        outcome.collectorAsFound = collectorEnabled() == collectorOn;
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
    const bool collectorOn;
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

// A fixture, and whether the caller has the cyclic collector enabled.
class MemoryFailure : public testing::TestWithParam<std::tuple<Case, bool>> {
protected:
    const Case& fixture() const { return std::get<0>(GetParam()); }
    bool collectorOn() const { return std::get<1>(GetParam()); }
};

TEST(ModuleCalls, ReachTheHostsInterposedFunctions)
{
    Loader loader(pathOf(cases[0]), false);
    const Outcome& outcome = loader.reference();
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_GT(outcome.python.calls, 50) << "the module's object calls bypass the host";
    EXPECT_GT(outcome.allocations.calls, 50) << "operator new bypasses the host";
    const Outcome again = loader.load(0, 0);
    expectNoObjectLeft(again);
    expectNoBlockLeft(again);
}

// What is refused in turn, and how the call must end then.
struct Refusal {
    bool objectCalls;            // the module's object calls, else operator new
    interpose::Thrown thrown;    // what a refused operator new throws
    const char* errorType;       // of the call's Python exception
    const char* message;         // of a refused operator new: the exception's text and the one line
};

const Refusal objectCallRefused = {true, interpose::Thrown::BadAlloc, "MemoryError", ""};

// Only a shortage of memory is a MemoryError; any other exception, of a standard
// type or not, is a RuntimeError.
const Refusal allocationsRefused[] = {
    {false, interpose::Thrown::BadAlloc, "MemoryError", "exception: std::bad_alloc"},
    {false, interpose::Thrown::LengthError, "RuntimeError", "exception: test length"},
    {false, interpose::Thrown::Unknown, "RuntimeError", "exception: unknown exception"},
};

// Refuses call 1, 2, ... of one kind in turn, until a call runs through whole and
// gives the reference outcome. Every refusal must end the call in the refusal's
// Python exception with the collector as found, which judge() looks at more
// closely. Returns the number of calls of that kind.
template <class Judge> long refuseEachInTurn(Loader& loader, const Refusal& refusal, Judge judge)
{
    const bool objectCalls = refusal.objectCalls;
    EXPECT_TRUE(loader.reference().collectorAsFound);
    const long total = objectCalls ? loader.reference().python.calls : loader.reference().allocations.calls;
    long failAt = 1;
    for (;; ++failAt) {
        SCOPED_TRACE((objectCalls ? "object call " : "allocation ") + std::to_string(failAt) + " of " +
                     std::to_string(total) + " refused");
        const Outcome outcome = objectCalls ? loader.load(failAt, 0) : loader.load(0, failAt, refusal.thrown);
        expectNoObjectLeft(outcome);
        EXPECT_TRUE(outcome.collectorAsFound) << "the call changed the collector's state";
        if (!(objectCalls ? outcome.python.failed : outcome.allocations.failed)) {
            EXPECT_TRUE(outcome.sameAsReference);
            expectNoBlockLeft(outcome);
            break;
        }
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(outcome.errorType, refusal.errorType);
        judge(outcome, failAt);
        if (failAt > total) {
            ADD_FAILURE() << "more calls refused than the reference made";
            break;
        }
    }
    EXPECT_EQ(failAt, total + 1);
    const Outcome later = loader.load(0, 0);
    EXPECT_TRUE(later.sameAsReference) << "a later call fares differently";
    EXPECT_TRUE(later.collectorAsFound);
    return total;
}

TEST_P(MemoryFailure, EachRefusedObjectCallFailsTheWholeCall)
{
    Loader loader(pathOf(fixture()), collectorOn());
    const long calls = refuseEachInTurn(loader, objectCallRefused, [](const Outcome& outcome, long) {
        EXPECT_EQ(outcome.messages, "");
        expectNoBlockLeft(outcome);
    });
    std::printf("%s: %ld object calls, each refused once\n", fixture().name, calls);
}

TEST_P(MemoryFailure, EachThrowingAllocationBecomesOneMessageAndItsError)
{
    for (const Refusal& refusal : allocationsRefused) {
        SCOPED_TRACE(refusal.message);
        Loader loader(pathOf(fixture()), collectorOn());
        long losingRuntimeObjects = 0;
        const long allocations = refuseEachInTurn(loader, refusal, [&](const Outcome& outcome, long failAt) {
            EXPECT_EQ(outcome.errorText, refusal.message);
            EXPECT_EQ(outcome.messages, std::string(refusal.message) + "\n");
            expectNoBlockLeft(outcome, failAt);
            if (!outcome.leftAlive.empty()) ++losingRuntimeObjects;
        });
        EXPECT_GT(allocations, 0) << "operator new bypasses the host";
        std::printf("%s: %ld allocations, each refused once with %s; %ld of the refusals lost a runtime object\n",
                    fixture().name, allocations, refusal.message, losingRuntimeObjects);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MemoryFailure, testing::Combine(testing::ValuesIn(cases), testing::Bool()),
                         [](const testing::TestParamInfo<MemoryFailure::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_collector_enabled" : "_collector_disabled");
                         });

void startInterpreter()
{
    Py_Initialize();
    PyObject* imp = PyImport_ImportModule("imp");
    PyObject* gc = PyImport_ImportModule("gc");
    if (!imp || !gc) std::abort();
    listGcObjects = PyObject_GetAttrString(gc, "get_objects");
    collectorIsEnabled = PyObject_GetAttrString(gc, "isenabled");
    enableCollector = PyObject_GetAttrString(gc, "enable");
    disableCollector = PyObject_GetAttrString(gc, "disable");
    collect = PyObject_GetAttrString(gc, "collect");
    PyObject* module = PyObject_CallMethod(imp, const_cast<char*>("load_dynamic"), const_cast<char*>("ss"),
                                           "wexl_parser64_1013", modulePath.c_str());
    loadFunction = module ? PyObject_GetAttrString(module, "load") : nullptr;
    if (!listGcObjects || !collectorIsEnabled || !enableCollector || !disableCollector || !collect ||
        !loadFunction) {
        PyErr_Print();
        std::abort();
    }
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
