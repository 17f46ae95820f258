#!/bin/bash
# Replays the regression inputs, then fuzzes from the seeds for a bounded time.
# Any crash, leak, undefined behaviour, broken invariant or input slower than the
# timeout fails the run; its input is left in OUT/artifacts/.
#   fuzz/run.sh OUT SECONDS [PROCESSES]
# OUT holds wexl_fuzz (built by fuzz/CMakeLists.txt); the corpus is kept, minimised, in OUT/corpus.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$(cd "${1:?usage: fuzz/run.sh OUT SECONDS [PROCESSES]}" && pwd)
seconds=${2:?usage: fuzz/run.sh OUT SECONDS [PROCESSES]}
processes=${3:-1}
fuzzer=$out/wexl_fuzz
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

mkdir -p "$out/corpus" "$out/artifacts" "$out/logs"
limits=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/")

# Whole files: some regressions are longer than the fuzzer's own inputs.
regressions=("$here"/regressions/*)
if [ -e "${regressions[0]}" ]; then
    "$fuzzer" "${limits[@]}" "${regressions[@]}"
fi

# The first directory is where new inputs go; the WEXL files of the tests and the
# example seed it as well.
inputs=("$out/corpus" "$here/seeds" "$here/regressions" "$root/examples")
while IFS= read -r fixtures; do inputs+=("$fixtures"); done < <(find "$root/tests" -type d -name fixtures)
options=("${limits[@]}" -max_len=4096 -dict="$here/wexl.dict" -max_total_time="$seconds"
         -print_final_stats=1)
if [ "$processes" -gt 1 ]; then
    # Each worker logs to OUT/logs/fuzz-N.log; they share the corpus.
    cd "$out/logs"
    "$fuzzer" "${options[@]}" -jobs="$processes" -workers="$processes" "${inputs[@]}"
else
    "$fuzzer" "${options[@]}" "${inputs[@]}"
fi

# Keep only the inputs that add coverage, so the next run starts quickly.
rm -rf "$out/corpus.merged"
mkdir "$out/corpus.merged"
"$fuzzer" "${limits[@]}" -max_len=4096 -merge=1 "$out/corpus.merged" "$out/corpus" 2>"$out/logs/merge.log"
rm -rf "$out/corpus"
mv "$out/corpus.merged" "$out/corpus"
