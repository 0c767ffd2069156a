#!/bin/sh
# Writes a short manual page from a program's --help text:
#   make-manpage.sh PROGRAM NAME SUMMARY VERSION OUT.1.gz
# PROGRAM is run with --help (help2man); the page is gzip-compressed the way
# Debian installs manual pages (best compression, no name or time stamp).
set -eu
if [ $# -ne 5 ]; then
  echo "usage: make-manpage.sh PROGRAM NAME SUMMARY VERSION OUT.1.gz" >&2
  exit 2
fi
program=$1 name=$2 summary=$3 version=$4 out=$5
tmp="$out.tmp.1"
trap 'rm -f "$tmp"' EXIT
help2man --no-info --section=1 --help-option=--help --version-string="$version" \
  --name="$summary" --source="Quorvane Ovira $version" --manual="Ovira manual" \
  --output="$tmp" "$program"
gzip -9n -c "$tmp" > "$out"
