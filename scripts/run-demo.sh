#!/usr/bin/env bash
# Installs what is missing, builds, starts the reference examination server
# with demo data on 127.0.0.1:8765 and the client against it. Extra
# arguments go to the client (for example --offscreen or --simulate).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [[ -x scripts/fetch-models.sh ]]; then
  scripts/fetch-models.sh || echo "run-demo: model fetch failed; detectors that need models stay off"
fi
scripts/build.sh dev ovira ovira-exam-server

server_bin="build/dev/server/ovira-exam-server"
server_pid=""
cleanup() {
  if [[ -n "${server_pid}" ]]; then
    kill "${server_pid}" 2>/dev/null || true
    wait "${server_pid}" 2>/dev/null || true
  fi
}
trap cleanup EXIT INT TERM

if [[ -x "${server_bin}" ]]; then
  mkdir -p data/demo-storage
  # The demo student's password is a setting of this script; the server
  # never stores it in the clear.
  export OVIRA_DEMO_PASSWORD="${OVIRA_DEMO_PASSWORD:-demo-pass-2026}"
  if [[ -z "${OVIRA_SIGNING_SECRET:-}" ]]; then
    OVIRA_SIGNING_SECRET="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    export OVIRA_SIGNING_SECRET
  fi
  echo "run-demo: demo student: user name 'demo', password from OVIRA_DEMO_PASSWORD (default demo-pass-2026)"
  "${server_bin}" --host 127.0.0.1 --port 8765 --db data/demo-server.db --demo \
    --storage data/demo-storage &
  server_pid=$!
  for _ in $(seq 1 50); do
    if curl -fsS http://127.0.0.1:8765/health >/dev/null 2>&1; then break; fi
    sleep 0.2
  done
  export API_BASE_URL="${API_BASE_URL:-http://127.0.0.1:8765}"
else
  echo "run-demo: no reference server in this build; the client uses the configured address"
fi

build/dev/src/ovira "$@"
