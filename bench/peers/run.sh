#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# make bench-peers: velk beside CPython and Ruby. `make bench-peers` first has .ci/install-deps
# peers install what the peers' rows need (Debian's python3-dev, ruby, ruby-dev, valgrind);
# whatever is still missing leaves its cells empty, each saying why.
#   bench/peers/run.sh --velk-bench build/default/bench/velk_bench [driver options]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# Debian's interpreter, whatever else is first on PATH: the peers' C loops are built against
# its headers.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) ||
  { echo "bench-peers: python3 is needed" >&2; exit 1; }
exec "$python" "$here/driver.py" "$@"
