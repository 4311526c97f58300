#!/usr/bin/env python3
"""Side-by-side: one host-side fetch (velto-fetch through the host-exec server: TLS,
streamed SHA-256, written to the shared folder) against `curl -o /dev/null` piped
through sha256sum, both from the same release server stand-in on loopback.

    bench/hostx/fetch_vs_curl.py [BUILD_DIR] [SIZE_MIB]     (defaults: build 500)

Prints seconds and MiB/s per tool, best of three runs.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "sim", "vendor"))
from harness import NAME, PLATFORM, VendorSim  # noqa: E402


def best(runs, fn):
    times = []
    for _ in range(runs):
        t = time.monotonic()
        fn()
        times.append(time.monotonic() - t)
    return min(times)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    dev = os.path.realpath(os.path.join(build, "bin", "velto-dev"))
    work = tempfile.mkdtemp(prefix="hxf", dir="/tmp")
    try:
        with VendorSim(work) as vendor:
            data = os.urandom(size_mib << 20)
            digest = hashlib.sha256(data).hexdigest()
            rel = f"1.0.0/{PLATFORM}/claude"
            vendor.put(rel, data)
            del data
            url = vendor.base + rel
            share = os.path.join(work, "share")
            os.makedirs(share)
            env = dict(os.environ, **vendor.env(), VELTO_DATA_DIR=os.path.join(work, "data"), SHELL="")
            kit = os.path.join(work, "k")
            server = subprocess.Popen([dev, "hostexec", "serve", "--kit", kit, "--cwd", work, "--share", share],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
            json.loads(server.stdout.readline())
            try:
                def velto():
                    shutil.rmtree(os.path.join(share, ".velto-dl"), ignore_errors=True)
                    subprocess.run(["ssh", "-F", os.path.join(kit, "config"), "-o", "ControlPath=none", "host",
                                    f"velto-fetch {url} {digest} {size_mib << 20}"], check=True)

                def curl():
                    out = subprocess.run(f"curl -sS --cacert {vendor.ca} --resolve {NAME}:{vendor.port}:127.0.0.1 "
                                         f"{url} | sha256sum", shell=True, check=True,
                                         capture_output=True, text=True).stdout
                    assert out.split()[0] == digest

                for name, fn in (("velto-fetch", velto), ("curl | sha256sum", curl)):
                    s = best(3, fn)
                    print(f"{name:18s} {s:7.2f} s  {size_mib / s:8.1f} MiB/s")
            finally:
                server.terminate()
                server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
