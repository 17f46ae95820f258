#!/bin/bash
# Runs the fuzz target OUT/wexl_fuzz (built by fuzz/CMakeLists.txt). Both ways first
# replay the regression inputs. Any crash, leak, undefined behaviour, broken
# invariant or input slower than the timeout fails the run; its input is left in
# OUT/artifacts/.
#
#   fuzz/run.sh check OUT RUNS
#       The same run every time: RUNS executions with a fixed seed, from a corpus
#       made afresh from the committed inputs in a temporary folder, removed after.
#   fuzz/run.sh fuzz OUT SECONDS [PROCESSES]
#       Open-ended fuzzing, growing the corpus kept, minimised, in OUT/corpus.
set -euo pipefail

usage="usage: fuzz/run.sh check OUT RUNS | fuzz/run.sh fuzz OUT SECONDS [PROCESSES]"
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:?$usage}
out=$(cd "${2:?$usage}" && pwd)
fuzzer=$out/wexl_fuzz
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

mkdir -p "$out/artifacts"
limits=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/")

# Whole files: some regressions are longer than the fuzzer's own inputs.
"$fuzzer" "${limits[@]}" "$here"/regressions/*

# What the corpus starts from: the seeds and regressions, and the WEXL files of the
# tests and the example.
committed=("$here/seeds" "$here/regressions" "$root/examples")
while IFS= read -r fixtures; do committed+=("$fixtures"); done \
    < <(find "$root/tests" -type d -name fixtures | sort)
options=("${limits[@]}" -max_len=4096 -dict="$here/wexl.dict" -print_final_stats=1)

case $mode in
check)
    runs=${3:?$usage}
    corpus=$(mktemp -d)
    trap 'rm -rf "$corpus"' EXIT
    # Nothing that depends on time or on where things lie in memory: no reloading of
    # the corpus, and no values taken from comparisons, among which are addresses.
    "$fuzzer" "${options[@]}" -seed=1 -runs="$runs" -reload=0 -use_cmp=0 "$corpus" "${committed[@]}"
    ;;
fuzz)
    seconds=${3:?$usage}
    processes=${4:-1}
    mkdir -p "$out/corpus" "$out/logs"
    # The first folder is where new inputs go.
    if [ "$processes" -gt 1 ]; then
        # Each worker logs to OUT/logs/fuzz-N.log; they share the corpus.
        (cd "$out/logs" && "$fuzzer" "${options[@]}" -max_total_time="$seconds" \
             -jobs="$processes" -workers="$processes" "$out/corpus" "${committed[@]}")
    else
        "$fuzzer" "${options[@]}" -max_total_time="$seconds" "$out/corpus" "${committed[@]}"
    fi
    # Keep only the inputs that add coverage, so the next run starts quickly.
    rm -rf "$out/corpus.merged"
    mkdir "$out/corpus.merged"
    "$fuzzer" "${limits[@]}" -max_len=4096 -merge=1 "$out/corpus.merged" "$out/corpus" 2>"$out/logs/merge.log"
    rm -rf "$out/corpus"
    mv "$out/corpus.merged" "$out/corpus"
    ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac
