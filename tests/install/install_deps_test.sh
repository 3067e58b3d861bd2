#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# .ci/install-deps for a user who is neither root nor able to use sudo, on a machine that lacks
# a tool: it must name the missing package and the apt-get command, install nothing, and stop
# with status 1. The machine is made to lack Ninja by a PATH of every program but ninja and
# sudo; as root, the script runs as the user nobody.
set -euo pipefail
source_dir=$1
work=$2

rm -rf "$work"
mkdir -p "$work/bin"
for dir in /usr/local/bin /usr/bin /bin; do
  for f in "$dir"/*; do
    name=${f##*/}
    case $name in ninja | sudo) continue ;; esac
    [ -e "$work/bin/$name" ] || ln -s "$f" "$work/bin/$name"
  done
done
chmod -R a+rX "$work"

run=(env "PATH=$work/bin" bash "$source_dir/.ci/install-deps" test)
if [ "$(id -u)" -eq 0 ]; then
  if ! command -v runuser >/dev/null || ! runuser -u nobody -- test -r "$source_dir/.ci/install-deps"; then
    echo "skipped: the user nobody cannot read $source_dir"
    exit 77
  fi
  run=(runuser -u nobody -- "${run[@]}")
fi

status=0
out=$("${run[@]}" 2>&1) || status=$?
echo "$out"
if [ $status -ne 1 ]; then
  echo "FAILED: status $status, not 1" >&2
  exit 1
fi
for want in "ninja is missing (Debian package ninja-build)" \
  "apt-get install -y -q --no-install-recommends ninja-build" "is not root"; do
  if ! grep -qF -- "$want" <<<"$out"; then
    echo "FAILED: the output does not say: $want" >&2
    exit 1
  fi
done
if grep -q "installing" <<<"$out"; then
  echo "FAILED: it tried to install" >&2
  exit 1
fi
