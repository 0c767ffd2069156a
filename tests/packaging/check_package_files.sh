#!/bin/sh
# The packaging's own files, checked the way a distribution checks them, on
# the test build's programs (no release build, no package):
#   check_package_files.sh desktop SOURCE_DIR
#   check_package_files.sh metainfo SOURCE_DIR VERSION
#   check_package_files.sh unit UNIT_FILE SERVER_BINARY
#   check_package_files.sh manpages SOURCE_DIR VERSION NAME=PROGRAM...
#   check_package_files.sh scripts SOURCE_DIR
set -eu
what=$1
shift
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case "$what" in
  desktop)
    desktop="$1/packaging/linux/com.quorvane.Ovira.desktop"
    out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
    [ -z "$out" ] || fail "desktop-file-validate: $out"
    grep -qx 'Categories=Education;' "$desktop" || fail "the entry is not in Education"
    grep -qx 'Exec=ovira' "$desktop" || fail "the entry does not start ovira"
    ;;
  metainfo)
    metainfo="$1/packaging/linux/com.quorvane.Ovira.metainfo.xml"
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
    # The newest release named there is the version being built.
    newest=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n 1)
    [ "$newest" = "$2" ] || fail "newest metainfo release is '$newest', the project is $2"
    ;;
  unit)
    # The unit as installed, pointed at the test build's server binary.
    sed "s|^\(ExecStart[A-Za-z]*=\)[^ ]*|\1$2|" "$1" > "$tmp/ovira-exam-server.service"
    systemd-analyze verify --man=no "$tmp/ovira-exam-server.service" || fail "systemd-analyze verify"
    # Every hardening option systemd can judge offline, and an exposure a
    # network service should have.
    score=$(systemd-analyze security --offline=yes "$tmp/ovira-exam-server.service" 2>/dev/null \
      | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$score" ] || fail "systemd-analyze security gave no exposure level"
    awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure level $score is above 2.0"
    echo "exposure level $score"
    ;;
  manpages)
    source_dir=$1 version=$2
    shift 2
    for pair in "$@"; do
      name=${pair%%=*} program=${pair#*=}
      sh "$source_dir/packaging/make-manpage.sh" "$program" "$name" "test summary" "$version" \
        "$tmp/$name.1.gz" || fail "$name: no manual page"
      zcat "$tmp/$name.1.gz" | grep -q "^\.SH NAME" || fail "$name: page without a NAME section"
      zcat "$tmp/$name.1.gz" | grep -qi "usage" || fail "$name: page without the usage text"
      warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$tmp/$name.1.gz" 2>&1 >/dev/null)
      [ -z "$warnings" ] || fail "$name: man reports: $warnings"
      echo "$name: manual page ok"
    done
    ;;
  scripts)
    for script in "$1"/packaging/debian/server/postinst "$1"/packaging/debian/server/prerm \
                  "$1"/packaging/debian/server/postrm "$1"/packaging/linux/ovira-fetch-models \
                  "$1"/packaging/make-manpage.sh "$1"/scripts/package.sh "$1"/scripts/check-packages.sh; do
      case "$script" in
        *.sh|*/ovira-fetch-models) shell=sh; head -n 1 "$script" | grep -q bash && shell=bash ;;
        *) shell=sh ;;
      esac
      $shell -n "$script" || fail "$script does not parse"
      [ -x "$script" ] || fail "$script is not executable"
    done
    ;;
  *)
    fail "unknown check $what"
    ;;
esac
