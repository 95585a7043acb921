"""What the benchmark drivers (relay_bench.py, udp_relay.py) share: the progress log, the build
options and the Release build in --build, and the check that the lab can run here."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "system"))


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def add_build_args(ap):
    ap.add_argument("--build", default=os.path.join(REPO, "build-bench"), help="build directory (Release)")
    ap.add_argument("--no-build", action="store_true", help="use the binaries in --build as they are")


def build(a, targets):
    """Configures --build (Release, no tests) once and builds `targets` in it, unless --no-build."""
    if a.no_build:
        return
    if not os.path.exists(os.path.join(a.build, "build.ninja")):
        subprocess.run(["cmake", "-S", REPO, "-B", a.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DFG_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", a.build, *targets], check=True, stdout=subprocess.DEVNULL)


def require_lab(prog):
    """Ends the program unless it runs as root on a host that can make network namespaces."""
    if os.geteuid() != 0:
        sys.exit(f"{prog}: needs root (network namespaces, iptables)")
    import lab as lab_module
    why = lab_module.netns_usable()
    if why:
        sys.exit(f"{prog}: {why}")
