#!/usr/bin/env bash
# Compares the library's dynamic symbol table with the functions and data that the public headers
# declare with LUMVEX_API: no symbol missing, none extra.
set -euo pipefail
lib=$1; shift
# Keep only the name that each declaration introduces: the identifier before its "(" or "[".
declared=$(perl -0777 -ne 's{/\*.*?\*/}{}gs; s{//[^\n]*}{}g; s{^\s*#[^\n]*}{}gm;
  while (/LUMVEX_API\b([^;]*);/g) { my $d = $1; $d =~ s/[(\[].*//s; print "$1\n" if $d =~ /(\w+)\s*$/ }' "$@" | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDRBVW]$/ {print $3}' | sort -u)
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
status=0
if [ -n "$missing" ]; then echo "declared but not exported:"; echo "$missing"; status=1; fi
if [ -n "$extra" ]; then echo "exported but not declared:"; echo "$extra"; status=1; fi
n=$(echo "$declared" | wc -l)
if [ $status -eq 0 ]; then echo "exported symbols match the headers ($n symbols)"; fi
exit $status
