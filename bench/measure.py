"""One measurement in a fresh interpreter: loads a file PASSES times with wexl_load
or with json.loads (the file read included) and prints the mean seconds of one
call and the growth of the process's peak memory, in KB, over what it held before.
With more than one pass, an untimed first call warms the process up. A call is
charged with the young-generation pass of the cyclic collector that it leaves
behind, which the caller's next allocation would otherwise pay.

usage: python2.7 measure.py MODULE.so load|json PASSES FILE
       python2.7 measure.py MODULE.so same FILE.wexl FILE.json
The second form checks that both files hold the same content; it prints nothing
and fails when they differ.
"""
import gc
import imp
import json
import resource
import sys
import time


def peak_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def json_load(path):
    with open(path) as source:
        return json.loads(source.read())


def main(module_path, kind, argument, path):
    wexl_parser = imp.load_dynamic("wexl_parser", module_path)
    if kind == "same":
        if wexl_parser.wexl_load(argument) != json_load(path):
            sys.exit("%s and %s differ" % (argument, path))
        return
    load = {"load": wexl_parser.wexl_load, "json": json_load}[kind]
    passes = int(argument)
    before = peak_kb()
    if passes > 1:
        load(path)
    elapsed = 0.0
    for _ in range(passes):
        start = time.time()
        result = load(path)
        gc.collect(0)
        elapsed += time.time() - start
        # Dropped outside the timing, and before the next call builds its own.
        del result
    print "%.9f %d" % (elapsed / passes, peak_kb() - before)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip())
    main(*sys.argv[1:])
