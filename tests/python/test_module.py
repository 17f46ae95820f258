"""Tests of one build of the wexl_parser module, run by the interpreter it is for.

usage: python2.7 test_module.py MODULE.so [--expect-api-warning | --expect-refusal]

--expect-api-warning  the interpreter accepts the build with its RuntimeWarning on the
                      C API version (an API-1012 build in an API-1013 interpreter)
--expect-refusal      the interpreter must refuse the build (an API-1012 build in the
                      x86-64 interpreter, which renames the registration function)
"""
import argparse
import contextlib
import ctypes
import errno
import gc
import imp
import os
import shutil
import struct
import sys
import tempfile
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixtures", "every_form.wexl")
NAMES = ["wexl_parser", "wexl_parser64", "wexl_parser32_1012", "wexl_parser32_1013",
         "wexl_parser64_1012", "wexl_parser64_1013"]

# Set by main(): the build under test and what the interpreter should make of it.
MODULE_PATH = None
EXPECT_API_WARNING = False
wexl = None       # the build, imported once as wexl_parser
WORKDIR = None    # the current directory while the tests run; tests write files here

# What every_form.wexl holds.
EVERY_FORM = {
    "header": {"version": "4", "author": "The WEXL team", "Version": "five", "name": "Lighthouse"},
    "game": {
        "exe": "lighthouse.exe",
        "volume": ["DISC_1", "D", "DISC_1"],
        "general": [
            ["gamenote", "Needs a CD drive."],
            ["shortcut", "Lighthouse", "lighthouse.exe", "Play the game"],
            ["set", "", "installdir", "C:\\Games\\Lighthouse", 16],
            ["set", "", "motto", 'say "hi"', 17],
            ["set", "", "memory", "-640.5", 19],
            ["set", "", "intro", "", 21],
            ["if", [[7, "cdrom", "contains", "SETUP.EXE"], [1], [2]],
             [["gamenote", "from the CD"],
              ["if", [[1]], [], 27],
              ["shortcut", "a", "b", "c"]],
             24],
        ],
        "installer": [
            ["set", "", "copy", "DATA\\*.*", 33],
            ["if", [[7, "region", "=", "EU"], [4]], [["set", "", "patch", "x", 35]], 34],
        ],
        "run": [["set", "", "windowed", "false", 41]],
    },
}


def game_file(statements="", header=""):
    """A whole WEXL text with the given header definitions and general statements."""
    return 'header {\n%s\n}\ngame "g" {\n%s\ninstaller {\n}\nrun {\n}\n}\n' % (header, statements)


def write(name, text):
    with open(os.path.join(WORKDIR, name), "wb") as out:
        out.write(text)
    return name


@contextlib.contextmanager
def captured_fd2(into):
    """Collects what is written to the process's file descriptor 2, where the
    module's std::cerr goes (sys.stderr is not involved), into the list `into`."""
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(2)
        os.dup2(sink.fileno(), 2)
        try:
            yield
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            into.append(sink.read())


def call(function, *arguments):
    """Calls a module function; returns (result, exception, fd 2 text)."""
    written = []
    result = failure = None
    with captured_fd2(written):
        try:
            result = function(*arguments)
        except Exception as e:
            failure = e
    return result, failure, written[0]


def import_under(name):
    """Imports the build as NAME through a NAME.so link on sys.path; returns the
    module and the warnings the import gave."""
    folder = tempfile.mkdtemp(dir=WORKDIR)
    os.symlink(MODULE_PATH, os.path.join(folder, name + ".so"))
    saved = sys.modules.pop(name, None)
    sys.path.insert(0, folder)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module = __import__(name)
        return module, [(w.category, str(w.message)) for w in caught]
    finally:
        sys.path.remove(folder)
        sys.modules.pop(name, None)
        if saved is not None:
            sys.modules[name] = saved


class Opens(object):
    """Records every open of a file in one folder, through inotify."""
    IN_OPEN = 0x20
    IN_NONBLOCK = os.O_NONBLOCK

    def __init__(self, folder):
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder, self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def names(self):
        """The names opened since the last call."""
        try:
            data = os.read(self.fd, 65536)
        except OSError as e:
            if e.errno != errno.EAGAIN:
                raise
            return []
        names, offset = [], 0
        while offset < len(data):
            length = struct.unpack_from("iIII", data, offset)[3]
            names.append(data[offset + 16:offset + 16 + length].rstrip("\0"))
            offset += 16 + length
        return names

    def close(self):
        os.close(self.fd)


def vm_rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


class ImportTest(unittest.TestCase):
    def test_every_name_gives_the_same_module(self):
        for name in NAMES:
            module, caught = import_under(name)
            expected = []
            if EXPECT_API_WARNING:
                expected = [(RuntimeWarning,
                             "Python C API version mismatch for module %s: This Python has API "
                             "version 1013, module %s has version 1012." % (name, name))]
            self.assertEqual(caught, expected, name)
            self.assertEqual(module.__name__, name)
            self.assertIsNone(module.__doc__, name)
            self.assertEqual(sorted(n for n in dir(module) if not n.startswith("__")),
                             ["load", "wexl_load"], name)
            for function_name in ["load", "wexl_load"]:
                function = getattr(module, function_name)
                self.assertEqual(type(function).__name__, "builtin_function_or_method")
                self.assertEqual(function.__name__, function_name)
                self.assertIsNone(function.__doc__, name)
                self.assertIsNone(function.__self__, name)
                self.assertEqual(call(function, FIXTURE), (EVERY_FORM, None, ""), name)


class RefusalTest(unittest.TestCase):
    def test_interpreter_refuses_the_build_under_every_name(self):
        for name in NAMES:
            with self.assertRaises(ImportError) as refused:
                import_under(name)
            self.assertTrue(str(refused.exception).endswith("undefined symbol: Py_InitModule4"),
                            str(refused.exception))
            self.assertNotIn(name, sys.modules)


class ResultTest(unittest.TestCase):
    def load(self, text):
        result, failure, written = call(wexl.wexl_load, write("case.wexl", text))
        self.assertEqual((failure, written), (None, ""), text)
        return result

    def test_every_statement_form(self):
        self.assertEqual(call(wexl.wexl_load, FIXTURE), (EVERY_FORM, None, ""))

    def test_load_and_wexl_load_agree(self):
        self.assertEqual(call(wexl.load, FIXTURE), call(wexl.wexl_load, FIXTURE))
        bad = write("bad.wexl", game_file("@"))
        self.assertEqual(repr(call(wexl.load, bad)), repr(call(wexl.wexl_load, bad)))

    def test_smallest_file(self):
        self.assertEqual(self.load(game_file()), {
            "header": {"name": "g"},
            "game": {"installer": [], "run": [], "general": [], "exe": "", "volume": []}})

    def test_header(self):
        cases = [
            ('a 1\nb "two"\nc 3', {"a": "1", "b": "two", "c": "3"}),
            ("a 1\na 2", {"a": "2"}),                      # the last definition wins
            ("name other\nNAME upper", {"NAME": "upper"}),  # the game's name replaces "name"
        ]
        for definitions, expected in cases:
            expected = dict(expected, name="g")
            self.assertEqual(self.load(game_file(header=definitions))["header"], expected,
                             definitions)

    def test_conditions(self):
        a, b, c = [7, "a", "=", "1"], [7, "b", "=", "2"], [7, "c", "=", "3"]
        cases = [
            ("true", [[1]]),
            ("false", [[0]]),
            ("a < 1", [[7, "a", "<", "1"]]),
            ("a > 1", [[7, "a", ">", "1"]]),
            ("a <= 1", [[7, "a", "<=", "1"]]),
            ("a >= 1", [[7, "a", ">=", "1"]]),
            ("a = 1", [a]),
            ("a != 1", [[7, "a", "!=", "1"]]),
            ("a contains 1", [[7, "a", "contains", "1"]]),
            ("a =~ 1", [[7, "a", "=~", "1"]]),
            ("'x' = \"y z\"", [[7, "x", "=", "y z"]]),
            ("-2.5 = true", [[7, "-2.5", "=", "true"]]),
            ("a = 1 or b = 2 and c = 3", [a, b, c, [2], [3]]),
            ("a = 1 and b = 2 or c = 3", [a, b, [2], c, [3]]),
            ("a = 1 and b = 2 and c = 3", [a, b, [2], c, [2]]),
            ("a = 1 or b = 2 or c = 3", [a, b, [3], c, [3]]),
            ("(a = 1 or b = 2) and c = 3", [[5], a, b, [3], [6], c, [2]]),
            ("((true))", [[5], [5], [1], [6], [6]]),
            ("not a = 1", [a, [4]]),
            ("not a = 1 and b = 2", [a, [4], b, [2]]),
            ("not (true or false)", [[5], [1], [0], [3], [6], [4]]),
        ]
        for condition, items in cases:
            statement = self.load(game_file("if %s { }" % condition))["game"]["general"]
            self.assertEqual(statement, [["if", items, [], 5]], condition)

    def test_deepest_nesting_converts_whole(self):
        # 999 nested if blocks, the innermost with a parenthesised condition: the
        # 1,000 levels that the parser allows.
        outer = 998
        text = game_file("if true {\n" * outer + "if (true) { }\n" + "}\n" * outer)
        statement = self.load(text)["game"]["general"][0]
        for depth in range(outer):
            self.assertEqual(statement[1], [[1]])
            statement, = statement[2]
        self.assertEqual(statement, ["if", [[5], [1], [6]], [], 5 + outer])

    def test_bytes_128_to_255_unchanged(self):
        high = "".join(chr(n) for n in range(128, 256))
        result = self.load('header {\n// %s\nh "%s"\n}\ngame "%s" {\ngamenote "%s"\n'
                           'installer {\n}\nrun {\n}\n}\n' % (high, high, high, high))
        self.assertEqual(result["header"], {"h": high, "name": high})
        self.assertEqual(result["game"]["general"], [["gamenote", high]])


class FailureTest(unittest.TestCase):
    def assertFails(self, path, message):
        """One call on `path` writes exactly `message` and one end of line to fd 2 and
        raises ValueError with the same text; a good file loads normally after it."""
        result, failure, written = call(wexl.wexl_load, path)
        self.assertIsNone(result)
        self.assertEqual(written, message + "\n")
        self.assertIsInstance(failure, ValueError)
        self.assertEqual(str(failure), message)
        self.assertEqual(call(wexl.wexl_load, FIXTURE), (EVERY_FORM, None, ""), path)

    def test_refused_arguments_open_and_write_nothing(self):
        good = write("good.wexl", game_file())
        write("5", game_file())  # where a stringified 5 would be looked for
        opens = Opens(WORKDIR)
        try:
            for arguments in [(), (5,), (None,), (good, good)]:
                result, failure, written = call(wexl.wexl_load, *arguments)
                self.assertIsInstance(failure, TypeError, repr(arguments))
                self.assertEqual((result, written, opens.names()), (None, "", []), repr(arguments))
            call(wexl.wexl_load, good)
            self.assertEqual(opens.names(), [good])  # the watch itself works
        finally:
            opens.close()

    def test_files_that_cannot_be_read(self):
        expecting_header = ":1:1: expecting \"header\", found ''"
        os.mkdir(os.path.join(WORKDIR, "folder.wexl"))
        cases = [("missing.wexl", "missing.wexl" + expecting_header),
                 ("folder.wexl", "folder.wexl" + expecting_header),
                 ("", "line 1:1: expecting \"header\", found ''")]
        if os.geteuid() != 0:  # root reads any file whatever its mode
            os.chmod(write("locked.wexl", game_file()), 0)
            cases.append(("locked.wexl", "locked.wexl" + expecting_header))
        for path, message in cases:
            self.assertFails(path, "Parse exception: " + message)

    def test_lexical_and_syntax_errors(self):
        cases = [
            (game_file("a @"), "5:3: unexpected char: '@'"),
            (game_file("\t\x01"), "5:9: unexpected char: 0x01"),
            (game_file("note 'ab'"), "5:8: expecting ''''', found ''b''"),
            (game_file('\n\n  x "\\q"'), "7:7: unexpected char: 'q'"),
            ('header { a } game "g" { installer { } run { } }', "1:12: unexpected token: }"),
            ('header { } game g { installer { } run { } }',
             "1:17: expecting a string literal, found 'g'"),
            ('header { } game "g" { installer { } }', "1:37: expecting \"run\", found '}'"),
            ('header { } game "g" { installer { } run { } } x', "1:47: expecting EOF, found 'x'"),
            (game_file("if (true { }"), "5:10: expecting RBRACE, found '{'"),
            (game_file("if true { exe_name x }"),
             '5:11: "exe_name" lines are not allowed inside an if block'),
        ]
        for text, position_and_message in cases:
            self.assertFails(write("error.wexl", text), "Parse exception: error.wexl:" + position_and_message)

    def test_nesting_past_the_limit(self):
        path = write("deep.wexl", game_file("if " + "(" * 1000 + "true" + ")" * 1000 + " { }"))
        self.assertFails(path, "Parse exception: deep.wexl:5:1003: "
                               "more than 1000 levels of if blocks and parentheses")
        path = write("deeper.wexl", game_file("if true { " * 1000000))
        self.assertFails(path, "Parse exception: deeper.wexl:5:10001: "
                               "more than 1000 levels of if blocks and parentheses")

    def test_path_ends_at_nul_byte(self):
        self.assertEqual(call(wexl.wexl_load, FIXTURE + "\0ignored"), (EVERY_FORM, None, ""))
        self.assertFails("missing.wexl\0" + FIXTURE,
                         "Parse exception: missing.wexl:1:1: expecting \"header\", found ''")


class RepeatedCallTest(unittest.TestCase):
    def test_no_growth_over_many_calls(self):
        # Both failures come after a good part of the tree has been built.
        failing = [
            write("late_syntax_error.wexl", game_file(
                "a 1\nif a = 1 and (b = 2 or c = 3) {\nd 4\nif e = 5 { f 6 g 7 }\nh = }")),
            write("late_lexical_error.wexl", game_file(
                "gamenote x\nif a = 1 or not b = 2 {\nshortcut a b c\nif true { d 4 }\ne ?")),
        ]

        def churn(count):
            for _ in xrange(count):
                wexl.wexl_load(FIXTURE)
            for n in xrange(count):
                try:
                    wexl.wexl_load(failing[n % 2])
                except ValueError:
                    pass
            sys.exc_clear()

        def census():
            # Taken in a plain statement: a bound method made for an assertion
            # while counting would count as one more object.
            gc.collect()
            return len(gc.get_objects()), vm_rss_kb()

        written = []
        with captured_fd2(written):
            churn(100)
            objects, rss = census()
            churn(10000)
            objects_after, rss_after = census()
        self.assertEqual(objects_after, objects)
        self.assertLess(rss_after - rss, 2048)
        self.assertEqual(written[0].count("\n"), 10100)  # one line per failed call


def main():
    global MODULE_PATH, EXPECT_API_WARNING, WORKDIR, wexl
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("module")
    parser.add_argument("--expect-api-warning", action="store_true")
    parser.add_argument("--expect-refusal", action="store_true")
    options = parser.parse_args()
    MODULE_PATH = os.path.abspath(options.module)
    EXPECT_API_WARNING = options.expect_api_warning

    WORKDIR = tempfile.mkdtemp(prefix="wexl_module_test.")
    os.chdir(WORKDIR)
    try:
        if options.expect_refusal:
            classes = [RefusalTest]
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # ImportTest checks the warnings
                wexl = imp.load_dynamic("wexl_parser", MODULE_PATH)
            classes = [ImportTest, ResultTest, FailureTest, RepeatedCallTest]
        suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c)
                                   for c in classes)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        os.chdir("/")
        shutil.rmtree(WORKDIR)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
