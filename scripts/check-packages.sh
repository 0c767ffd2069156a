#!/usr/bin/env bash
# Checks the Debian packages scripts/package.sh built (ovira, ovira-data,
# ovira-exam-server), the way a distribution
# would, without touching this machine:
#
#   scripts/check-packages.sh [DIR]     (default build/release/packages)
#
# 1. lintian: fails on any error; warnings and notes are printed.
# 2. contents (dpkg-deb): the installed-build marker, the links in /usr/bin,
#    a manual page for each of them, the desktop entry, icons, metadata, the
#    service unit and its settings.
# 3. install, upgrade, removal and purge with the real dpkg and maintainer
#    scripts in a throw-away root: an overlay of this machine's root with the
#    changes kept in a temporary folder, in a private mount namespace (needs
#    root). There the installed `ovira` and `ovira-exam-server` run, the
#    service's own command lines serve /health as the service user, the
#    desktop entry's command starts the client on a student's account, and
#    removing and purging the client leaves that student's data folder alone.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/release/packages}"
shopt -s nullglob
client=("$dir"/ovira_*.deb)
data=("$dir"/ovira-data_*.deb)
server=("$dir"/ovira-exam-server_*.deb)
[[ ${#client[@]} -eq 1 && ${#data[@]} -eq 1 && ${#server[@]} -eq 1 ]] || {
  echo "check-packages: expected one ovira_*.deb, ovira-data_*.deb and ovira-exam-server_*.deb in $dir" >&2
  exit 1
}
client="$(readlink -f "${client[0]}")"
data="$(readlink -f "${data[0]}")"
server="$(readlink -f "${server[0]}")"
say() { echo "check-packages: $*"; }
fail() { echo "check-packages: FAIL: $*" >&2; exit 1; }

# 1. lintian
say "lintian"
lintian --fail-on error --display-info --pedantic --tag-display-limit 0 "$client" "$data" "$server" || fail "lintian reports errors"

# 2. contents
contents() { dpkg-deb --contents "$1" | awk '{ print $6 ($7 ? " " $7 " " $8 : "") }'; }
client_files="$(contents "$client")"
data_files="$(contents "$data")"
server_files="$(contents "$server")"
need() {
  local files="$1" pattern="$2"
  grep -qE "$pattern" <<<"$files" || fail "no entry matching $pattern"
}
need "$client_files" '^\./usr/lib/ovira/ovira$'
need "$client_files" '^\./usr/lib/ovira/ovira\.installed$'
need "$client_files" '^\./usr/lib/ovira/app -> \.\./\.\./share/ovira/app$'
need "$data_files" '^\./usr/share/ovira/app/ai/data/haarcascade_frontalface_default\.xml$'
need "$data_files" '^\./usr/share/ovira/scripts/fetch-models\.sh$'
need "$data_files" '^\./usr/share/ovira/app/mobile/static/pair\.html$'
[ "$(dpkg-deb --field "$data" Architecture)" = all ] || fail "ovira-data is not Architecture: all"
dpkg-deb --field "$client" Depends | grep -q "ovira-data (= $(dpkg-deb --field "$data" Version))" \
  || fail "ovira does not depend on its own version of ovira-data"
need "$client_files" '^\./usr/lib/ovira/certs/cacert\.pem -> /etc/ssl/certs/ca-certificates\.crt$'
need "$client_files" '^\./usr/share/applications/com\.quorvane\.Ovira\.desktop$'
need "$client_files" '^\./usr/share/metainfo/com\.quorvane\.Ovira\.metainfo\.xml$'
for size in 16 32 48 64 128 256; do
  need "$client_files" "^\./usr/share/icons/hicolor/${size}x${size}/apps/com\.quorvane\.Ovira\.png$"
done
need "$server_files" '^\./usr/bin/ovira-exam-server$'
need "$server_files" '^\./usr/lib/systemd/system/ovira-exam-server\.service$'
need "$server_files" '^\./etc/ovira-exam-server/ovira-exam-server\.env$'
need "$server_files" '^\./usr/share/ovira-exam-server/sql/schema\.sqlite\.sql$'
for files in "$client_files" "$server_files"; do
  while read -r program; do
    need "$files" "^\./usr/share/man/man1/${program}\.1\.gz$"
  done < <(sed -n 's|^\./usr/bin/\([^ /][^ ]*\).*|\1|p' <<<"$files")
done
dpkg-deb --info "$server" conffiles | grep -q '/etc/ovira-exam-server/ovira-exam-server.env' \
  || fail "the server's settings are not a conffile"
say "contents: $(grep -c . <<<"$client_files") entries in the client, $(grep -c . <<<"$data_files") in the data, $(grep -c . <<<"$server_files") in the server"
say "client depends: $(dpkg-deb --field "$client" Depends)"
say "server depends: $(dpkg-deb --field "$server" Depends)"

# 3. install, upgrade, remove, purge in a throw-away root
if [[ $(id -u) -ne 0 ]]; then
  say "not root: install checks skipped"
  exit 0
fi
work="$(mktemp -d /tmp/ovira-check-packages.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper/tmp/pkgs" "$work/work" "$work/root"
cp "$client" "$data" "$server" "$work/upper/tmp/pkgs/"

# The upgrade: the same packages under a later version, as the next release
# would arrive (maintainer scripts see the old version, conffiles compare).
for deb in "$client" "$data" "$server"; do
  unpacked="$work/unpacked-$(basename "$deb" .deb)"
  dpkg-deb --raw-extract "$deb" "$unpacked"
  sed -i -e 's/^Version: \(.*\)$/Version: \1+upgrade1/' \
    -e '/^Depends:/s/ovira-data (= \([^)]*\))/ovira-data (= \1+upgrade1)/' "$unpacked/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$unpacked" "$work/upper/tmp/pkgs/next-$(basename "$deb")" >/dev/null
  rm -rf "$unpacked"
done

cat >"$work/upper/tmp/inside.sh" <<'INSIDE'
#!/bin/bash
# Runs inside the throw-away root.
set -euo pipefail
say() { echo "check-packages [root]: $*"; }
fail() { echo "check-packages [root]: FAIL: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd /tmp/pkgs

say "install"
dpkg -i ovira_*.deb ovira-data_*.deb ovira-exam-server_*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
[ "$(dpkg -s ovira ovira-data ovira-exam-server | grep -c '^Status: install ok installed')" = 3 ] \
  || fail "not installed"

# The client and its tools from /usr/bin.
for program in $(dpkg -L ovira | grep '^/usr/bin/'); do
  "$program" --help >/tmp/help.txt 2>&1 || { cat /tmp/help.txt; fail "$program --help"; }
  grep -qi usage /tmp/help.txt || fail "$program --help shows no usage"
done
test -f "$(dirname "$(readlink -f /usr/bin/ovira)")/ovira.installed" || fail "no marker beside the program"
test -r /usr/lib/ovira/certs/cacert.pem || fail "the CA bundle link is broken"
ovira-exam-server --help | grep -q "ovira-exam-server init" || fail "ovira-exam-server --help"

# The service user, the secret, the settings.
getent passwd ovira-exam-server >/dev/null || fail "no service user"
[ "$(stat -c '%U:%G %a' /etc/ovira-exam-server/secret.env)" = "root:root 600" ] \
  || fail "secret.env is $(stat -c '%U:%G %a' /etc/ovira-exam-server/secret.env)"
grep -Eq '^OVIRA_SIGNING_SECRET=[0-9a-f]{64}$' /etc/ovira-exam-server/secret.env || fail "no secret"
secret_before=$(cat /etc/ovira-exam-server/secret.env)

# The unit's own command lines, as systemd would run them: its state
# folder, its user, its settings; the port is replaced by a free one.
unit=/usr/lib/systemd/system/ovira-exam-server.service
install -d -o ovira-exam-server -g ovira-exam-server -m 0700 \
  /var/lib/ovira-exam-server /var/lib/ovira-exam-server/evidence
set -a
. /etc/ovira-exam-server/ovira-exam-server.env
. /etc/ovira-exam-server/secret.env
set +a
while read -r assignment; do export "${assignment?}"; done < <(sed -n 's/^Environment=//p' "$unit")
pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
start=$(sed -n 's/^ExecStart=//p' "$unit" | sed "s|\$OVIRA_EXAM_SERVER_OPTIONS|$OVIRA_EXAM_SERVER_OPTIONS --port 0|")
(umask 077; runuser -u ovira-exam-server -- $pre) >/tmp/init.json || fail "ExecStartPre: $pre"
grep -q '"ok":true' /tmp/init.json || fail "init said $(cat /tmp/init.json)"
# Under MemoryDenyWriteExecute's rule (the kernel's MDWE, as newer systemd
# sets it): no memory may become executable after it was writable.
(umask 077; exec runuser -u ovira-exam-server -- /usr/bin/python3 -c '
import ctypes, os, sys
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
    sys.exit("prctl(PR_SET_MDWE) failed: %s" % os.strerror(ctypes.get_errno()))
os.execv(sys.argv[1], sys.argv[1:])' $start) >/tmp/serve.out 2>/tmp/serve.err &
server_pid=$!
url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/.*"listening":"\([^"]*\)".*/\1/p' /tmp/serve.out)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat /tmp/serve.err; fail "the service did not listen"; }
curl -fsS "$url/health" >/tmp/health.json || fail "GET $url/health"
kill "$server_pid"; wait "$server_pid" || true
[ "$(stat -c '%U %a' /var/lib/ovira-exam-server/exam.db)" = "ovira-exam-server 600" ] \
  || fail "exam.db is $(stat -c '%U %a' /var/lib/ovira-exam-server/exam.db)"
say "service command lines: init, serve, $(cat /tmp/health.json)"

# The desktop entry's command on a student's account: the per-user data
# folder is made and seeded; nothing is written beside the program.
useradd --create-home --shell /bin/bash student
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/com.quorvane.Ovira.desktop)
command -v "${exec_line%% *}" >/dev/null || fail "the desktop entry's command $exec_line is not on PATH"
runuser -u student -- env HOME=/home/student QT_QPA_PLATFORM=offscreen \
  timeout -k 5 15 $exec_line >/tmp/client.log 2>&1 || true
data="/home/student/.local/share/Quorvane Ovira"
[ -d "$data/data" ] && [ -f "$data/.env" ] || { tail -20 /tmp/client.log; fail "no per-user data folder"; }
grep -q "exam UI ready" "$data/logs/ovira.log" || { tail -20 /tmp/client.log; fail "the window did not come up"; }
for model in $(cd /usr/lib/ovira/models 2>/dev/null && find . -type f); do
  [ -f "$data/models/$model" ] || fail "model $model not seeded into the data folder"
done
[ -z "$(find /usr/lib/ovira /usr/share/ovira -newer /tmp/pkgs -type f)" ] \
  || fail "the client wrote into its install folder"
echo "marker: kept by the student" >"$data/data/student-file"
say "client: desktop entry command ran, data folder $(du -sh "$data" | cut -f1)"

say "upgrade"
echo "# changed by the administrator" >>/etc/ovira-exam-server/ovira-exam-server.env
dpkg -i --force-confold next-ovira_*.deb next-ovira-data_*.deb next-ovira-exam-server_*.deb >/tmp/dpkg.log 2>&1 \
  || { cat /tmp/dpkg.log; fail "upgrade"; }
[ "$(dpkg -s ovira ovira-data ovira-exam-server | grep -c '^Version: .*+upgrade1$')" = 3 ] \
  || fail "not every package upgraded"
[ "$(cat /etc/ovira-exam-server/secret.env)" = "$secret_before" ] || fail "the upgrade changed the secret"
grep -q "changed by the administrator" /etc/ovira-exam-server/ovira-exam-server.env \
  || fail "the upgrade lost the administrator's settings"
/usr/bin/ovira --help >/dev/null || fail "ovira after the upgrade"

say "remove"
dpkg -r ovira ovira-data ovira-exam-server >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
[ ! -e /usr/lib/ovira ] && [ ! -e /usr/share/ovira ] && [ ! -e /usr/bin/ovira ] \
  || fail "client files left after removal"
[ -f /etc/ovira-exam-server/secret.env ] || fail "removal (not purge) deleted the secret"
say "purge"
dpkg -P ovira ovira-data ovira-exam-server >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -P"; }
[ ! -e /etc/ovira-exam-server ] || fail "settings left after purge: $(ls -A /etc/ovira-exam-server)"
[ -f /var/lib/ovira-exam-server/exam.db ] || fail "purge deleted the exam database"
[ -f "$data/data/student-file" ] && [ -f "$data/.env" ] && [ -f "$data/logs/ovira.log" ] \
  || fail "removing the client touched the student's data folder"
dpkg -s ovira >/dev/null 2>&1 && fail "ovira still known to dpkg"
say "ok"
INSIDE
chmod +x "$work/upper/tmp/inside.sh"

say "install, upgrade, remove, purge in a throw-away root"
unshare --mount --propagation private bash -euo pipefail -c '
  work="$1"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
  mount -t proc proc "$work/root/proc"
  mount --rbind /dev "$work/root/dev"
  mount -t tmpfs tmpfs "$work/root/run"
  mount -t tmpfs tmpfs "$work/root/home"
  # Scripts and packages live in the overlay, so copy them into a fresh /tmp.
  mkdir -p "$work/tmp"
  cp -a "$work/upper/tmp/." "$work/tmp/"
  mount --bind "$work/tmp" "$work/root/tmp"
  chroot "$work/root" /tmp/inside.sh
' check "$work"
say "all checks passed"
