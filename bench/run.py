"""The benchmark behind `make bench`: wexl_load against the lexer alone and
against json.loads, on generated files of several sizes.

usage: python2.7 bench/run.py BUILD_DIR

Every figure comes from the same run: each round measures, for each size in turn,
the lexer alone, wexl_load and json.loads, each in a fresh process, and the table
shows the medians of the rounds (more rounds for the smaller sizes). From 100 KB
up a process loads the file once, as a program reading its game description does,
so the time and the peak memory are those of one call in a fresh process, memory
taken from the system included. The 2 KB file is loaded many times in one process
after a warm-up call: the cost of one more call.
"""
import hashlib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The interpreter that runs the benchmark runs every measured process too.
PYTHON = sys.executable
KB = 1024
MB = 1024 * 1024

# (label, target size in bytes, calls per process, rounds). The machine has slow
# spells of a second or two, so the short measurements take more rounds.
SIZES = [
    ("2 KB", 2 * KB, 1000, 9),
    ("100 KB", 100 * KB, 1, 15),
    ("1 MB", 1 * MB, 1, 15),
    ("10 MB", 10 * MB, 1, 9),
    ("50 MB", 50 * MB, 1, 5),
]
SMALL = "2 KB"
TARGET_SIZES = ["100 KB", "1 MB", "10 MB", "50 MB"]
MAX_LOAD_OVER_LEXER = 2.0
MAX_THROUGHPUT_LOSS = 0.15


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2.0


def run(command):
    return subprocess.check_output(command).split()


def generate(data_dir):
    """Writes the files that are missing or that an older generator wrote, all
    sizes at once in parallel, and returns {label: (wexl path, json path)}."""
    with open(os.path.join(HERE, "generate.py"), "rb") as source:
        version = hashlib.sha1(source.read()).hexdigest()
    if not os.path.isdir(data_dir):
        os.makedirs(data_dir)
    files, pending = {}, []
    for label, size, _, _ in SIZES:
        base = os.path.join(data_dir, label.replace(" ", ""))
        wexl, json_path, stamp = base + ".wexl", base + ".json", base + ".stamp"
        files[label] = (wexl, json_path)
        if os.path.exists(stamp) and open(stamp).read() == version:
            continue
        command = [PYTHON, os.path.join(HERE, "generate.py"), str(size), wexl, json_path]
        pending.append((subprocess.Popen(command), stamp))
    if pending:
        sys.stderr.write("bench: generating %d file pairs in %s\n" % (len(pending), data_dir))
    for process, stamp in pending:
        if process.wait() != 0:
            sys.exit("bench: the generator failed")
        with open(stamp, "w") as out:
            out.write(version)
    return files


def measure_round(number, lexer, module, files, results):
    for label, _, calls, rounds in SIZES:
        if number >= rounds:
            continue
        wexl, json_path = files[label]
        figures = results[label]
        seconds, _ = run([lexer, str(calls), wexl])
        figures["lexer"].append(float(seconds))
        for kind, path in (("load", wexl), ("json", json_path)):
            seconds, peak = run([PYTHON, os.path.join(HERE, "measure.py"), module, kind, str(calls), path])
            figures[kind].append(float(seconds))
            figures[kind + " peak"].append(int(peak) * 1024.0)
        # Ratios of neighbouring measurements: a slow spell of the machine that
        # lasts a round then moves both sides of a ratio together.
        figures["over lexer"].append(figures["load"][-1] / figures["lexer"][-1])
        figures["over json"].append(figures["load"][-1] / figures["json"][-1])


ROW = "%-7s %10s %10s %10s %8s %8s %10s %8s %10s %7s %10s %7s"


def print_table(files, results):
    print("wexl_load (x86-64 Python 2.7, wexl_parser64_1013) against the lexer alone and json.loads")
    print("medians of %s rounds; times per call; (a) and (c) are medians of the ratios within a round;" % (
        "/".join(str(len(results[label]["load"])) for label, _, _, _ in SIZES)))
    print("one call per fresh process from 100 KB up; 2 KB: mean of warm calls;")
    print("peak = growth of the process's peak RSS during its first call")
    print("")
    header = ROW % ("size", "WEXL bytes", "lexer ms", "load ms", "(a)load", "(b)MB/s", "json ms",
                    "(c)load", "(d)load MB", "/file", "json MB", "/file")
    print(header)
    print(ROW % ("", "", "", "", "/lexer", "load", "", "/json", "peak", "", "peak", ""))
    print("-" * len(header))
    medians, throughput, lexer_throughput = {}, {}, {}
    for label, _, _, _ in SIZES:
        wexl_bytes = os.path.getsize(files[label][0])
        json_bytes = os.path.getsize(files[label][1])
        m = medians[label] = dict((key, median(values)) for key, values in results[label].items())
        throughput[label] = wexl_bytes / float(MB) / m["load"]
        lexer_throughput[label] = wexl_bytes / float(MB) / m["lexer"]
        print(ROW % (
            label, wexl_bytes, "%.3f" % (m["lexer"] * 1e3), "%.3f" % (m["load"] * 1e3),
            "%.2f" % m["over lexer"], "%.2f" % throughput[label], "%.3f" % (m["json"] * 1e3),
            "%.2f" % m["over json"], "%.1f" % (m["load peak"] / MB), "%.2f" % (m["load peak"] / wexl_bytes),
            "%.1f" % (m["json peak"] / MB), "%.2f" % (m["json peak"] / json_bytes)))
    print("")
    print("(d) /file: the load's peak over the WEXL file's size, json's over the JSON file's size;")
    print("    at %s the growth is the interpreter's unit of allocation more than the file." % SMALL)
    small = medians[SMALL]
    print("(e) one call on the %s file: wexl_load %.1f us, json.loads %.1f us: %.2fx" % (
        SMALL, small["load"] * 1e6, small["json"] * 1e6, small["over json"]))
    print("")
    worst = max(TARGET_SIZES, key=lambda label: medians[label]["over lexer"])
    worst_ratio = medians[worst]["over lexer"]
    print("target (a) load/lexer <= %.1f at %s: %s (highest %.2f, at %s)" % (
        MAX_LOAD_OVER_LEXER, ", ".join(TARGET_SIZES),
        "met" if worst_ratio <= MAX_LOAD_OVER_LEXER else "MISSED", worst_ratio, worst))
    change = throughput["50 MB"] / throughput["1 MB"] - 1
    lexer_change = lexer_throughput["50 MB"] / lexer_throughput["1 MB"] - 1
    print("target (b) 50 MB throughput within %d%% of 1 MB: %s (%+.1f%%)" % (
        MAX_THROUGHPUT_LOSS * 100, "met" if abs(change) <= MAX_THROUGHPUT_LOSS else "MISSED",
        change * 100))
    # The lexer's cost is linear, so a change of its throughput is a change of the
    # machine's speed between the measurements, which the second figure takes out.
    print("    the lexer alone: %+.1f%%; wexl_load relative to the lexer: %+.1f%%" % (
        lexer_change * 100, ((1 + change) / (1 + lexer_change) - 1) * 100))
    if abs(lexer_change) > MAX_THROUGHPUT_LOSS:
        print("warning: the machine's speed varied during the run; run again before trusting (b)")


def main(build_dir):
    rounds = max(entry[3] for entry in SIZES)
    lexer = os.path.join(build_dir, "bench", "wexl_lex_only")
    module = os.path.join(build_dir, "wexl_parser64_1013.so")
    files = generate(os.path.join(build_dir, "bench", "data"))
    # The comparison with json is only fair if both files say the same thing.
    for label in ("2 KB", "100 KB", "1 MB"):
        wexl, json_path = files[label]
        subprocess.check_call([PYTHON, os.path.join(HERE, "measure.py"), module, "same", wexl, json_path])
    keys = ("lexer", "load", "json", "load peak", "json peak", "over lexer", "over json")
    results = dict((label, dict((key, []) for key in keys)) for label, _, _, _ in SIZES)
    for number in range(rounds):
        sys.stderr.write("bench: round %d of %d\n" % (number + 1, rounds))
        measure_round(number, lexer, module, files, results)
    print_table(files, results)
    sys.stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    main(sys.argv[1])
