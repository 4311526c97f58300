#!/usr/bin/env python3
"""Side-by-side: one host-side fetch (velto-fetch through the host-exec server: TLS,
streamed SHA-256, written to the shared folder) against curl piped through tee into
a file in the same folder and through sha256sum, both from the same release server
stand-in on loopback. Both sides start a process per run (ssh with a new connection,
curl) and clear their output before the timing starts.

    bench/hostx/fetch_vs_curl.py [BUILD_DIR] [SIZE_MIB] [ROUNDS]     (defaults: build 500 3)

The sides take turns, the first of each round alternating. Prints each side's median
seconds and MiB/s and the median of the per-round ratios; every run's output (the
file written, and curl's digest) is checked against the payload's SHA-256.
"""
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "sim", "vendor"))
from harness import NAME, PLATFORM, VendorSim  # noqa: E402


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def written_file(folder, size):
    """The one file of `size` bytes under the folder."""
    found = [os.path.join(d, n) for d, _, names in os.walk(folder) for n in names
             if os.path.getsize(os.path.join(d, n)) == size]
    if len(found) != 1:
        sys.exit(f"expected one file of {size} bytes under {folder}, found {found}")
    return found[0]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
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
                size = size_mib << 20
                out = {"velto-fetch": os.path.join(share, ".velto-dl"),
                       "curl | tee | sha256sum": os.path.join(share, "curl")}

                def velto():
                    subprocess.run(["ssh", "-F", os.path.join(kit, "config"), "-o", "ControlPath=none", "host",
                                    f"velto-fetch {url} {digest} {size}"], check=True, stdout=subprocess.DEVNULL)

                def curl():
                    got = subprocess.run(f"curl -sS --cacert {vendor.ca} --resolve {NAME}:{vendor.port}:127.0.0.1 "
                                         f"{url} | tee {out['curl | tee | sha256sum']}/claude | sha256sum",
                                         shell=True, check=True, capture_output=True, text=True).stdout
                    if got.split()[0] != digest:
                        sys.exit("curl: wrong digest")

                sides = {"velto-fetch": velto, "curl | tee | sha256sum": curl}
                times = {name: [] for name in sides}
                for r in range(rounds):
                    for name in (list(sides) if r % 2 == 0 else list(sides)[::-1]):
                        shutil.rmtree(out[name], ignore_errors=True)
                        if sides[name] is curl:
                            os.makedirs(out[name])  # velto-fetch makes its own folder
                        t = time.monotonic()
                        sides[name]()
                        times[name].append(time.monotonic() - t)
                        if file_digest(written_file(out[name], size)) != digest:
                            sys.exit(f"{name}: the file written differs from the payload")
                print(f"{rounds} rounds in turns, medians")
                for name, secs in times.items():
                    s = statistics.median(secs)
                    print(f"{name:24s} {s:7.2f} s  {size_mib / s:8.1f} MiB/s")
                ratio = statistics.median(v / c for v, c in zip(times["velto-fetch"], times["curl | tee | sha256sum"]))
                print(f"median ratio velto-fetch / curl: {ratio:.2f}")
            finally:
                server.terminate()
                server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
