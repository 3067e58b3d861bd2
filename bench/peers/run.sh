#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# make bench-peers: velk beside CPython and Ruby. Installs Debian's ruby if the machine lacks it;
# if that fails the table is printed all the same, with the Ruby column empty.
#   bench/peers/run.sh --velk-bench build/default/bench/velk_bench [driver options]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if ! command -v ruby >/dev/null 2>&1; then
  echo "bench-peers: ruby is missing; installing Debian's ruby" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  log="$(mktemp)"
  if ! { timeout 900 $SUDO apt-get update -q &&
         DEBIAN_FRONTEND=noninteractive timeout 900 $SUDO apt-get install -y -q ruby; } \
       >"$log" 2>&1; then
    echo "bench-peers: could not install ruby (log: $log); going on without it" >&2
  fi
fi

python=python3
command -v "$python" >/dev/null 2>&1 || { echo "bench-peers: python3 is needed" >&2; exit 1; }
exec "$python" "$here/driver.py" "$@"
