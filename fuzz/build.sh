#!/bin/bash
# Builds the fuzz target OUT/wexl_fuzz with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer. The lexer and parser are generated into OUT/generated
# the same way the main build does it. The ANTLR runtime is the system's (built by
# gcc against libstdc++, which clang uses too), so it is not instrumented itself.
#   fuzz/build.sh OUT     (FUZZ_CXX and RUNANTLR may name the compiler and the generator)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: fuzz/build.sh OUT}
cxx=${FUZZ_CXX:-clang++}
mkdir -p "$out/obj"

cmake -DRUNANTLR="${RUNANTLR:-$(command -v runantlr)}" -DGRAMMAR="$root/grammar/WEXL.g" \
      -DOUT="$out/generated" -P "$root/grammar/generate.cmake"

sanitizers=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS "${sanitizers[@]}"
       -I"$out/generated" -I"$root/tree" -I"$root/tests/front")
sources=("$out/generated/WEXLLexer.cpp" "$out/generated/WEXLParser.cpp" "$root/tree/Release.cpp"
         "$root/tests/no_python.cpp" "$root/fuzz/wexl_fuzz.cpp")

# One compiler per source at once: the generated ones are large.
pids=()
objects=()
for source in "${sources[@]}"; do
    object="$out/obj/$(basename "${source%.cpp}").o"
    objects+=("$object")
    "$cxx" "${flags[@]}" -c "$source" -o "$object" & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

"$cxx" "${sanitizers[@]}" "${objects[@]}" /usr/lib/libantlr-pic.a -o "$out/wexl_fuzz.new"
mv "$out/wexl_fuzz.new" "$out/wexl_fuzz"
