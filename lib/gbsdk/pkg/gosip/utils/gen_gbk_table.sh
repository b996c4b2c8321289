#!/usr/bin/env bash
# Remakes gbk_table.inc from this machine's iconv (the program carries the table instead of
# loading gconv modules at run time). gbk_test checks it against `iconv -f GB2312`.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
g++ -O1 -o "$tmp/gen" "$here/gbk_table_gen.cc"
"$tmp/gen" "$here/gbk_table.inc"
