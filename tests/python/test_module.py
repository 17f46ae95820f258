"""Tests of one build of the wexl_parser module, run by the interpreter it is for.

usage: python2.7 test_module.py MODULE.so [--expect-api-warning | --expect-refusal] [--sanitized]

--expect-api-warning  the interpreter accepts the build with its RuntimeWarning on the
                      C API version (an API-1012 build in an API-1013 interpreter)
--expect-refusal      the interpreter must refuse the build (an API-1012 build in the
                      x86-64 interpreter, which renames the registration function)
--sanitized           the build runs under AddressSanitizer, whose quarantine keeps
                      freed memory resident: the resident size is not bounded then
                      (LeakSanitizer looks for leaks instead); nor is the address
                      space limited, since its allocator ends the process where a
                      shortage would be reported
"""
import __builtin__
import argparse
import ast
import contextlib
import ctypes
import errno
import gc
import grp
import imp
import locale
import os
import pwd
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings

SELF = os.path.abspath(__file__)
HERE = os.path.dirname(SELF)
FIXTURE = os.path.join(HERE, "fixtures", "every_form.wexl")
SUPPORT = os.path.join(HERE, os.pardir, "support")
MAKE_LOCALES = os.path.join(SUPPORT, "make_locales.sh")
sys.path.insert(0, SUPPORT)
from fd2 import captured_fd2  # noqa: E402  (the tests' shared capture of fd 2)
NAMES = ["wexl_parser", "wexl_parser64", "wexl_parser32_1012", "wexl_parser32_1013",
         "wexl_parser64_1012", "wexl_parser64_1013"]

# Set by main(): the build under test and what the interpreter should make of it.
MODULE_PATH = None
EXPECT_API_WARNING = False
SANITIZED = False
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


def outcome(function, *arguments):
    """The same as plain values: (result, exception type name, exception text, fd 2
    text), without an exception (None, None, ...)."""
    result, failure, written = call(function, *arguments)
    if failure is None:
        return result, None, None, written
    return result, type(failure).__name__, str(failure), written


def parse_error(message):
    """The outcome of a call that fails to parse with `message`."""
    return None, "ValueError", "Parse exception: " + message, "Parse exception: " + message + "\n"


def same(a, b):
    """a == b for results of any depth: Python's own comparison stops at a thousand
    nested lists."""
    pending = [(a, b)]
    while pending:
        a, b = pending.pop()
        if type(a) is not type(b):
            return False
        if isinstance(a, list):
            if len(a) != len(b):
                return False
            pending.extend(zip(a, b))
        elif isinstance(a, dict):
            if sorted(a) != sorted(b):
                return False
            pending.extend((a[key], b[key]) for key in a)
        elif a != b:
            return False
    return True


# --- Children: interpreters like this one, for what may crash, hang or spoil the process

CHILD_SECONDS = 120  # a child that takes longer is stopped by SIGALRM, and its test fails


def in_child(function, *arguments, **environment):
    """Runs function(*arguments), a function of this file, in a new interpreter like
    this one with the build loaded as `wexl`, in WORKDIR, the environment changed as
    given. Returns how it ended ('' for normally), its reports and its fd 2 text."""
    process = subprocess.Popen(
        [sys.executable, SELF, MODULE_PATH,
         "--child", function.__name__, repr(arguments)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=WORKDIR,
        env=dict(os.environ, **environment))
    out, err = process.communicate()
    ended = ""
    if process.returncode < 0:
        ended = "killed by signal %d" % -process.returncode
    elif process.returncode:
        ended = "exit status %d\n%s" % (process.returncode, err)
    return ended, [ast.literal_eval(line) for line in out.splitlines()], err


def report(value):
    """A child's report to its test, one line at once, so that the reports made
    before a crash still arrive."""
    print repr(value)
    sys.stdout.flush()


def run_child(function_name, arguments):
    global WORKDIR
    signal.alarm(CHILD_SECONDS)
    WORKDIR = os.getcwd()
    globals()[function_name](*ast.literal_eval(arguments))
    sys.stdout.flush()
    os._exit(0)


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


def status_kb(field):
    """A size that /proc/self/status gives in KiB, such as VmRSS or VmSize."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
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
        os.chmod(write("locked.wexl", game_file()), 0)
        if os.geteuid() != 0:
            cases.append(("locked.wexl", "locked.wexl" + expecting_header))
        else:
            # Root reads any file whatever its mode: the call is made as nobody, in
            # a folder open to it, beside a file it can read.
            folder = tempfile.mkdtemp(dir=WORKDIR)
            os.chmod(folder, 0o711)
            shutil.copy(FIXTURE, os.path.join(folder, "readable.wexl"))
            shutil.copy("locked.wexl", folder)
            self.assertEqual(as_nobody(folder, outcome, wexl.wexl_load, "readable.wexl"),
                             (0, (EVERY_FORM, None, None, "")))
            self.assertEqual(as_nobody(folder, outcome, wexl.wexl_load, "locked.wexl"),
                             (0, parse_error("locked.wexl" + expecting_header)))
        for path, message in cases:
            self.assertFails(path, "Parse exception: " + message)

    def test_every_failed_call_writes_its_line(self):
        # In a child: today's process keeps whatever the module's error stream
        # became.
        path = write("error.wexl", game_file("a @"))
        failure = ("ValueError", "Parse exception: error.wexl:5:3: unexpected char: '@'")
        sink = os.path.join(WORKDIR, "fd2.txt")
        for breakage in ["closed", "a pipe without a reader"]:
            ended, reports, _ = in_child(failing_calls_after_fd2_broke, breakage, path, sink)
            with open(sink) as written:
                self.assertEqual((ended, reports, written.read()),
                                 ("", [[failure] * 3], (failure[1] + "\n") * 2), breakage)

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


def as_nobody(folder, function, *arguments):
    """Calls function(*arguments) in folder in a forked child that has given up root
    for nobody; returns the child's exit status and what the function returned."""
    user, group = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        status = 1
        try:
            os.close(reader)
            os.chdir(folder)
            os.setgroups([])
            os.setgid(group)
            os.setuid(user)
            os.write(writer, repr(function(*arguments)))
            status = 0
        finally:
            os._exit(status)
    os.close(writer)
    with os.fdopen(reader) as pipe:
        returned = pipe.read()
    return os.waitpid(child, 0)[1], returned and ast.literal_eval(returned)


def failing_calls_after_fd2_broke(breakage, path, sink):
    """Child: one call on path with fd 2 broken, then two with fd 2 on the file sink;
    reports their exceptions."""
    saved = os.dup(2)
    if breakage == "closed":
        os.close(2)
    else:
        reader, writer = os.pipe()
        os.close(reader)
        os.dup2(writer, 2)
        os.close(writer)

    def failure():
        try:
            wexl.wexl_load(path)
        except Exception as e:
            return type(e).__name__, str(e)
    failures = [failure()]
    sink_fd = os.open(sink, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    if sink_fd != 2:
        os.dup2(sink_fd, 2)
        os.close(sink_fd)
    failures += [failure(), failure()]
    os.dup2(saved, 2)
    report(failures)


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
            return len(gc.get_objects()), status_kb("VmRSS")

        written = []
        with captured_fd2(written):
            churn(100)
            objects, rss = census()
            churn(10000)
            objects_after, rss_after = census()
        self.assertEqual(objects_after, objects)
        if not SANITIZED:
            self.assertLess(rss_after - rss, 2048)
        self.assertEqual(written[0].count("\n"), 10100)  # one line per failed call


# --- The caller's process: locale, imports, the collector, threads, fd 2 -------------

def libc():
    library = ctypes.CDLL("libc.so.6")
    library.uselocale.restype = ctypes.c_void_p
    library.uselocale.argtypes = [ctypes.c_void_p]
    return library


def locales_in_force():
    """The process's locale and the calling thread's own."""
    return locale.setlocale(locale.LC_ALL), libc().uselocale(None)


# Keywords and identifiers with a capital I, which the Turkish locales fold to a
# dotless i (another byte in tr_TR.ISO-8859-9); literals keep their case.
UPPER_CASE = ('HEADER { VERSION 1 }\n'
              'GAME "Iris" {\n'
              '    EXE_NAME IRIS.EXE\n'
              '    VOLUMENAME DISC_I\n'
              '    IF NOT (INSTALLED = 1 OR TRUE) AND DRIVE CONTAINS \'I\' { DIR "C:\\\\IRIS" }\n'
              '    GAMENOTE "Insert disc I"\n'
              '    INSTALLER { SHORTCUT "Iris" IRIS.EXE "Play it" }\n'
              '    RUN { WINDOWED FALSE }\n'
              '}\n')
UPPER_CASE_RESULT = {
    "header": {"VERSION": "1", "name": "Iris"},
    "game": {
        "exe": "IRIS.EXE",
        "volume": ["DISC_I"],
        "general": [["if", [[5], [7, "INSTALLED", "=", "1"], [1], [3], [6], [4],
                            [7, "DRIVE", "contains", "I"], [2]],
                     [["set", "", "DIR", "C:\\IRIS", 5]], 5],
                    ["gamenote", "Insert disc I"]],
        "installer": [["shortcut", "Iris", "IRIS.EXE", "Play it"]],
        "run": [["set", "", "WINDOWED", "false", 8]],
    },
}


class LocaleTest(unittest.TestCase):
    maxDiff = None  # each problem in whole

    def test_same_under_every_locale(self):
        folder = os.path.join(WORKDIR, "locales")
        # The tool is no code of ours: under the sanitizer run, without its runtime.
        tool_environment = dict((name, value) for name, value in os.environ.items()
                                if name != "LD_PRELOAD")
        subprocess.check_call(["sh", MAKE_LOCALES, folder], env=tool_environment)
        # 0xC9 is a capital E with an acute accent in ISO-8859-9: a letter there,
        # printable, with a small letter of its own.
        cases = [
            (write("upper.wexl", UPPER_CASE), (UPPER_CASE_RESULT, None, None, "")),
            (write("upper_error.wexl", "IF {"),
             parse_error("upper_error.wexl:1:1: expecting \"header\", found 'IF'")),
            (write("high_byte.wexl", game_file("\xc9")),
             parse_error("high_byte.wexl:5:1: unexpected char: 0xC9")),
        ]
        saved_path, saved = os.environ.get("LOCPATH"), locale.setlocale(locale.LC_ALL)
        os.environ["LOCPATH"] = folder  # read by every setlocale
        problems = []
        try:
            for name in ["C", "tr_TR.UTF-8", "tr_TR.ISO-8859-9"]:
                locale.setlocale(locale.LC_ALL, name)
                for path, expected in cases:
                    before = locales_in_force()
                    got = outcome(wexl.wexl_load, path)
                    if (got, locales_in_force()) != (expected, before):
                        problems.append((name, got, locales_in_force(), before))
            self.assertEqual(problems, [])
        finally:
            locale.setlocale(locale.LC_ALL, saved)
            if saved_path is None:
                del os.environ["LOCPATH"]
            else:
                os.environ["LOCPATH"] = saved_path


@contextlib.contextmanager
def replaced(owner, names, replacement):
    """Replaces each named attribute of owner by replacement(name, original)."""
    originals = [(name, getattr(owner, name)) for name in names]
    for name, original in originals:
        setattr(owner, name, replacement(name, original))
    try:
        yield
    finally:
        for name, original in originals:
            setattr(owner, name, original)


@contextlib.contextmanager
def collector(enabled):
    """The cyclic collector enabled or disabled, as a caller may have it."""
    was_enabled = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        yield
    finally:
        (gc.enable if was_enabled else gc.disable)()


def load_in_thread(path, seconds=10):
    """Loads path in a new thread and waits for it at most `seconds`; returns the
    thread and what it had returned by then (nothing if it had not finished)."""
    got = []
    worker = threading.Thread(target=lambda: got.append(wexl.wexl_load(path)))
    worker.daemon = True
    worker.start()
    worker.join(seconds)
    return worker, list(got)


# Imported by the test below; reaches this file's functions without an import.
WORKER_MODULE = "import sys\nworker, got = sys.modules[%r].load_in_thread(%r)\n"


def collector_after_memory_error(path, enabled, room_mb):
    """Child: loads path with the collector enabled or not and the address space
    limited to room_mb above what is in use; reports how the call failed and whether
    the collector was enabled after it."""
    (gc.enable if enabled else gc.disable)()
    resource.setrlimit(resource.RLIMIT_AS, ((status_kb("VmSize") + room_mb * 1024) * 1024,
                                            resource.getrlimit(resource.RLIMIT_AS)[1]))
    got = outcome(wexl.wexl_load, path)
    report((got[1:], gc.isenabled()))


class CallerTest(unittest.TestCase):
    """A call imports nothing, takes no lock, runs no code of the caller's and leaves
    the collector as the caller had it."""
    maxDiff = None

    def test_runs_no_code_of_the_caller(self):
        bad = write("bad.wexl", game_file("@"))
        expected = {FIXTURE: (EVERY_FORM, None, None, ""),
                    bad: parse_error("bad.wexl:5:1: unexpected char: '@'")}
        called = []

        def recorder(then=lambda: None):
            def replacement(name, original):
                def hook(*arguments, **keywords):
                    called.append((name,) + arguments[:1])
                    then()
                    return original(*arguments, **keywords)
                return hook
            return replacement

        def raise_exit():
            raise SystemExit(3)

        def load_again():
            if len(called) == 1:
                wexl.wexl_load(FIXTURE)

        collector_functions = ["disable", "enable", "isenabled"]
        hooks = [
            ("an import hook", __builtin__, ["__import__"], recorder()),
            ("gc functions that record", gc, collector_functions, recorder()),
            ("gc functions that raise SystemExit", gc, collector_functions, recorder(raise_exit)),
            ("gc functions that load a file", gc, collector_functions, recorder(load_again)),
        ]
        problems = []
        for name, owner, names, replacement in hooks:
            for enabled in [True, False]:
                for path in [FIXTURE, bad]:
                    del called[:]
                    with collector(enabled):
                        with replaced(owner, names, replacement):
                            got = outcome(wexl.wexl_load, path)
                        if (got, called, gc.isenabled()) != (expected[path], [], enabled):
                            problems.append((name, enabled, path, got[1:], list(called), gc.isenabled()))
        self.assertEqual(problems, [])

    def test_waits_for_no_import_lock(self):
        # A thread that imports a module which starts a call in another thread and
        # waits for it; a thread that took the import lock itself.
        folder = tempfile.mkdtemp(dir=WORKDIR)
        with open(os.path.join(folder, "wexl_loads_while_imported.py"), "w") as out:
            out.write(WORKER_MODULE % (__name__, FIXTURE))
        sys.path.insert(0, folder)
        try:
            module = __import__("wexl_loads_while_imported")
        finally:
            sys.path.remove(folder)
            sys.modules.pop("wexl_loads_while_imported", None)
        cases = [("while the module is imported", module.worker, module.got)]
        imp.acquire_lock()
        try:
            worker, got = load_in_thread(FIXTURE)
        finally:
            imp.release_lock()
        cases.append(("while another thread holds the import lock", worker, got))
        for name, worker, got in cases:
            worker.join(CHILD_SECONDS)  # ends once the lock is free, if it waited for it
        self.assertEqual([(name, got == [EVERY_FORM]) for name, worker, got in cases],
                         [(name, True) for name, worker, got in cases])

    def test_collector_as_found_after_memory_errors(self):
        # A fresh interpreter for each call, with room for a little of the tree, and
        # with room for the whole tree but not the result. The file of 2.8 MB holds
        # nothing but definitions, so the conversion asks for Python objects alone
        # once it has copied a block's list. Measured: the front end runs out below
        # 32 MB on x86-64 and 24 MB on i386, the conversion up to 80 and 48 MB.
        if SANITIZED:
            self.skipTest("the sanitizer's allocator ends the process when memory runs out")
        path = write("large.wexl", game_file("".join("k%d %d\n" % (i, i) for i in xrange(200000))))
        rooms = [(1, ("MemoryError", "exception: std::bad_alloc", "exception: std::bad_alloc\n")),
                 ({8: 56, 4: 36}[struct.calcsize("P")], ("MemoryError", "", ""))]
        for enabled in [True, False]:
            for room, failure in rooms:
                self.assertEqual(in_child(collector_after_memory_error, path, enabled, room)[:2],
                                 ("", [(failure, enabled)]), (enabled, room))


# --- Nesting on threads with small stacks ------------------------------------------

def game_result(general):
    """The result of game_file() with these general statements."""
    return {"header": {"name": "g"},
            "game": {"installer": [], "run": [], "general": general, "exe": "", "volume": []}}


NESTING_SHAPES = ["parentheses", "not (", "if blocks", "mixed"]


def nesting(shape, levels):
    """Line 5 of a file that nests if blocks and parentheses `levels` deep in one
    shape, and a function that gives its general statements."""
    inner = levels - 1
    if shape == "parentheses":
        return ("if " + "(" * inner + "true" + ")" * inner + " { }",
                lambda: [["if", [[5]] * inner + [[1]] + [[6]] * inner, [], 5]])
    if shape == "not (":
        return ("if " + "not (" * inner + "true" + ")" * inner + " { }",
                lambda: [["if", [[5]] * inner + [[1]] + [[6], [4]] * inner, [], 5]])
    if shape == "if blocks":
        blocks, condition, innermost = levels, [[1]], 0
    else:  # if blocks with a parenthesised condition, around one of deep parentheses
        blocks, condition, innermost = levels // 2, [[5], [1], [6]], levels - levels // 2 - 1
    line = (("if (true) { " if innermost else "if true { ") * blocks
            + ("if " + "(" * innermost + "true" + ")" * innermost + " { }" if innermost else "")
            + " }" * blocks)

    def general():
        statement = [["if", [[5]] * innermost + [[1]] + [[6]] * innermost, [], 5]] if innermost else []
        for _ in xrange(blocks):
            statement = [["if", condition, statement, 5]]
        return statement
    return line, general


def opening_levels(line):
    """{column: level} of the tokens of a line that open a level of nesting."""
    levels, level = {}, 0
    for token in re.finditer(r"\bif\b|[()}]", line):
        if token.group() in ")}":
            level -= 1
        else:
            level += 1
            levels[token.start() + 1] = level
    return levels


def loads_in_threads(stack_kb, cases):
    """Child: loads each file in a thread of its own, made after
    threading.stack_size(stack_kb KiB) (0: the default size); reports (whether the
    result is whole, exception type, text, fd 2 text) for each, as it goes."""
    if stack_kb:
        threading.stack_size(stack_kb * 1024)
    for shape, levels, path in cases:
        expected = EVERY_FORM
        if shape is not None:
            expected = game_result(nesting(shape, levels)[1]()) if levels <= 1000 else None
        got, written = [], []

        def load():
            try:
                got.append((wexl.wexl_load(path), None))
            except Exception as e:
                got.append((None, e))
        worker = threading.Thread(target=load)
        with captured_fd2(written):
            worker.start()
            worker.join()
        result, failure = got[0]
        whole = result is not None and expected is not None and same(result, expected)
        if failure is None:
            report((whole, None, None, written[0]))
        else:
            report((whole, type(failure).__name__, str(failure), written[0]))


class SmallStackTest(unittest.TestCase):
    maxDiff = None
    STACK_KB = [64, 256, 512]
    TOO_LITTLE_STACK = "too little stack left for another level of if blocks and parentheses"
    TOO_DEEP = "more than 1000 levels of if blocks and parentheses"

    def test_nesting_on_small_stacks(self):
        # Each file gives its whole result or is refused at a token that opens a
        # level: for want of stack up to level 1,000, at level 1,001 for the limit.
        # A thread of the default size has room for every level the limit allows.
        cases = [(None, None, FIXTURE)]
        lines = {}
        for shape in NESTING_SHAPES:
            for levels in [1000, 200000]:
                lines[shape, levels] = nesting(shape, levels)[0]
                name = "%s_%d.wexl" % (re.sub(r"\W+", "_", shape).strip("_"), levels)
                cases.append((shape, levels, write(name, game_file(lines[shape, levels]))))
        problems = []
        for stack_kb in [0] + self.STACK_KB:
            ended, reports, _ = in_child(loads_in_threads, stack_kb, cases)
            for (shape, levels, path), (whole, error, text, written) in zip(cases, reports):
                refusal = re.match(r"Parse exception: (.*):5:(\d+): (.*)\Z", text or "")
                if whole and (error, written) == (None, ""):
                    continue
                if error == "ValueError" and refusal and written == text + "\n" and shape:
                    opened = opening_levels(lines[shape, levels]).get(int(refusal.group(2)))
                    if refusal.group(1, 3) == (path, self.TOO_DEEP) and opened == 1001:
                        continue
                    if refusal.group(1, 3) == (path, self.TOO_LITTLE_STACK) and stack_kb \
                            and opened is not None and opened <= 1000:
                        continue
                problems.append((stack_kb, path, whole, error, text, written))
            if ended:
                problems.append((stack_kb, "%s while loading %s" % (ended, cases[len(reports)][2])))
        self.assertEqual(problems, [])


def main():
    global MODULE_PATH, EXPECT_API_WARNING, SANITIZED, WORKDIR, wexl
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("module")
    parser.add_argument("--expect-api-warning", action="store_true")
    parser.add_argument("--expect-refusal", action="store_true")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)  # see in_child()
    options = parser.parse_args()
    MODULE_PATH = os.path.abspath(options.module)
    EXPECT_API_WARNING = options.expect_api_warning
    SANITIZED = options.sanitized

    if not options.expect_refusal:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # ImportTest checks the warnings
            wexl = imp.load_dynamic("wexl_parser", MODULE_PATH)
    if options.child:
        run_child(*options.child)
    unittest.TestCase.longMessage = True  # a message adds to the difference shown
    WORKDIR = tempfile.mkdtemp(prefix="wexl_module_test.")
    os.chdir(WORKDIR)
    try:
        if options.expect_refusal:
            classes = [RefusalTest]
        else:
            classes = [ImportTest, ResultTest, FailureTest, RepeatedCallTest, LocaleTest,
                       CallerTest, SmallStackTest]
        suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c)
                                   for c in classes)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        os.chdir("/")
        shutil.rmtree(WORKDIR)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
