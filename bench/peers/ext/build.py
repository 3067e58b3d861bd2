# SPDX-License-Identifier: MIT
"""Builds the peers' C loops (gil_loop.c, gvl_loop.c) against the headers of the interpreter
that will load them, at bench time: each must match its interpreter exactly, and `make test`
needs neither python3-dev nor ruby-dev.

    build.py python|ruby INTERPRETER OUT_DIR    prints the path of the module it built

Exit status 1, with the reason on stderr, when the headers are missing or the build fails.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def ask(interpreter, code):
    return subprocess.run(interpreter + [code], capture_output=True, text=True,
                          check=True).stdout.strip()


def build(kind, interpreter, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    if kind == "python":
        include = ask([interpreter, "-c"],
                      "import sysconfig; print(sysconfig.get_paths()['include'])")
        suffix = ask([interpreter, "-c"],
                     "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))")
        header = os.path.join(include, "Python.h")
        source, out = "gil_loop.c", os.path.join(out_dir, "velk_gil_loop" + suffix)
        flags, libs = [f"-I{include}"], []
        package = "python3-dev"
    else:
        config = ask([interpreter, "-rrbconfig", "-e"],
                     "c = RbConfig::CONFIG; puts c['rubyhdrdir'], c['rubyarchhdrdir'], "
                     "c['libdir'], c['LIBRUBYARG_SHARED'], c['DLEXT']").splitlines()
        hdr, archhdr, libdir, libruby, dlext = config
        header = os.path.join(hdr, "ruby.h")
        source, out = "gvl_loop.c", os.path.join(out_dir, "velk_gvl_loop." + dlext)
        flags, libs = [f"-I{hdr}", f"-I{archhdr}"], [f"-L{libdir}"] + libruby.split()
        package = "ruby-dev"
    if not os.path.isfile(header):
        raise RuntimeError(f"no {header} (Debian package {package})")
    cmd = (["cc", "-O2", "-g", "-fPIC", "-shared", "-Wall", "-Wno-unused-parameter"] + flags +
           ["-o", out, os.path.join(HERE, source)] + libs)
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}:\n{p.stderr}")
    return out


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("python", "ruby"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        print(build(sys.argv[1], sys.argv[2], sys.argv[3]))
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print(f"build.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
