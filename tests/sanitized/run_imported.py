"""Runs the main() of a test script that is imported, not run as the main program.

usage: python2.7 run_imported.py SCRIPT [ARGUMENTS...]

For the runs under LeakSanitizer. What an imported module's top level makes (its
classes, functions and constants) lives until the interpreter exits and is left
to the leak check then, which lsan.supp passes over by the import it was made in
(PyImport_ExecCodeModuleEx). Run as the main program, the script's top level would
run outside any import, like the calls of the module under test; imported, only
what main() does, calls of the module among it, runs outside.
"""
import imp
import os
import struct
import sys


def run(script, arguments):
    sys.argv = [script] + arguments
    name = os.path.splitext(os.path.basename(script))[0]
    try:
        imp.load_source(name, script).main()
    except SystemExit as end:
        return end.code
    finally:
        # The struct module keeps each format it has compiled, in C, past the
        # interpreter's end; a script that unpacked something would leave it to the
        # leak check.
        struct._clearcache()
    return 0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip())
    script = sys.argv[1]
    status = run(script, sys.argv[2:])
    if status:
        # Not sys.exit: its exception would keep this module's globals alive to the
        # leak check, which the one printed here does not; the exit status is 1.
        raise RuntimeError("%s ended with exit status %s" % (script, status))


main()
