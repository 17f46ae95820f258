#!/bin/sh
# Builds the Turkish locales that tests run the module under into DIR, to be used
# with LOCPATH=DIR, so nothing is installed system-wide. tr_TR folds the capital I
# to a dotless i, which a case-insensitive lexer must not follow. Needs localedef
# and the locale sources of Debian's "locales" package.
#   make_locales.sh DIR
set -eu
dir=${1:?usage: make_locales.sh DIR}
mkdir -p "$dir"
for charmap in UTF-8 ISO-8859-9; do
    [ -d "$dir/tr_TR.$charmap" ] || localedef --quiet -i tr_TR -f "$charmap" "$dir/tr_TR.$charmap"
done
