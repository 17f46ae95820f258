"""Loads a fixed sample of fuzz inputs through one build of the module.

usage: python2.7 fuzz_sample.py MODULE.so FOLDER... [--mutations N] [--seed S]

The sample is every file in the FOLDERs (the fuzzer's seeds and regressions) and N
mutations of them made from the random seed S: truncations, byte flips and splices
of two files, in turn. Every load must return a dict and write nothing to file
descriptor 2, or raise ValueError or MemoryError after writing its text and one
end of line there.
"""
import argparse
import imp
import os
import random
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from fd2 import captured_fd2  # noqa: E402


def committed(folders):
    """(name, bytes) of every file in the folders, in a fixed order."""
    files = []
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as source:
                files.append((name, source.read()))
    return files


def mutations(bases, count, seed):
    """(description, bytes) of COUNT mutations of the bases, the same for one seed."""
    chance = random.Random(seed)
    for number in xrange(count):
        name, data = chance.choice(bases)
        kind = number % 3
        if kind == 0:
            cut = chance.randint(0, len(data))
            yield "%s cut at %d" % (name, cut), data[:cut]
        elif kind == 1:
            flipped = bytearray(data)
            for _ in xrange(chance.randint(1, 8)):
                if flipped:
                    flipped[chance.randrange(len(flipped))] ^= chance.randint(1, 255)
            yield "%s with bytes flipped (mutation %d)" % (name, number), bytes(flipped)
        else:
            other, tail = chance.choice(bases)
            cut, resume = chance.randint(0, len(data)), chance.randint(0, len(tail))
            yield ("%s up to %d, then %s from %d" % (name, cut, other, resume),
                   data[:cut] + tail[resume:])


def load(function, path):
    """(outcome, fault) of one call: outcome names what it gave; fault says what was
    wrong with it, or is None."""
    written = []
    with captured_fd2(written):
        try:
            result = function(path)
            failure = None
        except (ValueError, MemoryError) as caught:
            failure = caught
    written = written[0]
    if failure is None:
        if not isinstance(result, dict):
            return "?", "returned %r" % (result,)
        return "dict", "wrote %r" % written if written else None
    outcome = type(failure).__name__
    if written != "%s\n" % failure:
        return outcome, "raised %s(%r) but wrote %r" % (outcome, str(failure), written)
    return outcome, None


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("module")
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--mutations", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    wexl = imp.load_dynamic("wexl_parser", os.path.abspath(options.module))

    bases = committed(options.folders)
    sample = bases + list(mutations(bases, options.mutations, options.seed))
    workdir = tempfile.mkdtemp(prefix="wexl_fuzz_sample.")
    path = os.path.join(workdir, "input.wexl")
    outcomes, faults = {}, []
    try:
        for description, data in sample:
            with open(path, "wb") as out:
                out.write(data)
            outcome, fault = load(wexl.load, path)
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if fault:
                faults.append("%s: %s" % (description, fault))
    finally:
        shutil.rmtree(workdir)
    print("%d inputs: %s" % (len(sample), ", ".join(
        "%d %s" % (outcomes[name], name) for name in sorted(outcomes))))
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
