#!/bin/sh
# Checks the ELF data of one module build: its processor, that it exports the six
# initialisation functions and nothing else, that it registers through the
# expected function, and that it links no Python library (the interpreter that
# loads it supplies every Python function). Given a linker dynamic list, also that
# the Python names the build imports are exactly those the list names: no fewer,
# so that the list stays a true account of what an interpreter must provide.
#
# usage: check_symbols.sh MODULE.so ELF-CLASS MACHINE REGISTRATION [IMPORTS-LIST]
#   e.g. check_symbols.sh wexl_parser64_1013.so ELF64 "Advanced Micro Devices X86-64" Py_InitModule4_64
set -eu
module=$1 class=$2 machine=$3 registration=$4 imports_list=${5:-}
export LC_ALL=C

fail() {
    printf '%s: %s\n' "$module" "$1" >&2
    exit 1
}

header=$(readelf -h "$module")
printf '%s\n' "$header" | grep -Eq "^ *Class: *$class\$" || fail "ELF class is not $class"
printf '%s\n' "$header" | grep -Eq "^ *Machine: *$machine\$" || fail "machine is not $machine"

exported=$(nm -D --defined-only "$module" | awk '{ print $2, $3 }' | sort)
expected=$(for name in wexl_parser wexl_parser64 wexl_parser32_1012 wexl_parser32_1013 \
                       wexl_parser64_1012 wexl_parser64_1013; do
               echo "T init$name"
           done | sort)
[ "$exported" = "$expected" ] || fail "exports, as type and name:
$exported"

registers=$(nm -D --undefined-only "$module" | awk '$2 ~ /^Py_InitModule/ { print $2 }')
[ "$registers" = "$registration" ] || fail "registers through '$registers', not $registration"

needed=$(readelf -d "$module" | grep '(NEEDED)' || true)
if printf '%s\n' "$needed" | grep -qi 'libpython'; then
    fail "links a Python library: $needed"
fi

if [ -n "$imports_list" ]; then
    imported=$(nm -D --undefined-only "$module" | awk '$2 ~ /^_?Py/ { print $2 }' | sort)
    # Each entry of the list stands on a line of its own: "    name;".
    listed=$(sed -n 's/^[[:space:]]*\(_\{0,1\}Py[A-Za-z0-9_]*\);[[:space:]]*$/\1/p' "$imports_list" | sort)
    missing=$(printf '%s\n' "$listed" | grep -vxF "$imported" || true)
    unlisted=$(printf '%s\n' "$imported" | grep -vxF "$listed" || true)
    [ -z "$missing$unlisted" ] || fail "imports differ from $imports_list
  listed, not imported: $(echo $missing)
  imported, not listed: $(echo $unlisted)"
fi
