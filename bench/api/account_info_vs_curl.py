#!/usr/bin/env python3
"""account_info side by side with curl, against the service stand-in.

Runs 1,000 sequential account_info calls in one process (bench/api_bench) and the
same GET /api/me 1,000 times from one curl process that reuses its connection, and
reports both medians and the number of connections each opened at the stand-in.
The target: the client opens one connection, and its median is within 1.5 times
curl's. Exit status 1 when a target is missed.

    bench/api/account_info_vs_curl.py [BUILD_DIR]      (default: build)

Use an optimised build with the test settings on, for example
    cmake --preset dev -B build-bench -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench --target api_bench
(the release preset does not trust the stand-in's CA). Latencies are those of a
quiet machine only: other load shows up mostly as slower thread wake-ups.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "sim", "service"))
from harness import ServiceSim  # noqa: E402

CALLS = 1000


def sign_in(svc, email, password):
    req = urllib.request.Request(svc.url + "/api/login", method="POST",
                                 data=json.dumps({"email": email, "password": password}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=svc._ctx) as resp:
        return json.load(resp)["access_token"]


def client_median_ms(svc, build, folder, benchmark):
    env = dict(os.environ, VELTO_BENCH_SERVICE=svc.url, VELTO_BENCH_EMAIL="bench@example.com",
               VELTO_BENCH_PASSWORD="pw", VELTO_DATA_DIR=os.path.join(folder, "data"), **svc.env())
    r = subprocess.run([os.path.join(build, "bench", "api_bench"), "--benchmark_format=json",
                        "--benchmark_filter=" + benchmark],
                       env=env, capture_output=True, text=True, check=True)
    runs = json.loads(r.stdout)["benchmarks"]
    median = next(b for b in runs if b.get("aggregate_name") == "median")
    if median.get("error_occurred"):
        sys.exit("api_bench: " + median.get("error_message", "failed"))
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[median["time_unit"]]
    return median["real_time"] * scale


def curl_median_ms(svc, token):
    url = svc.url + "/api/me"
    args = ["curl", "-s", "--cacert", svc.ca, "-H", "Authorization: Bearer " + token,
            "-H", "X-Velto-Client: 0.2.47", "-w", "%{time_total}\n"]
    for _ in range(CALLS):
        args += ["-o", "/dev/null", url]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return statistics.median(float(t) * 1e3 for t in out.split())


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    with tempfile.TemporaryDirectory() as folder, ServiceSim(folder) as svc:
        svc.add_account("bench@example.com", "pw")
        ours = client_median_ms(svc, build, folder, "BM_AccountInfo")
        ours_conns = len({r["conn"] for r in svc.requests("/api/")})
        me_calls = len(svc.requests("/api/me"))
        http_only = client_median_ms(svc, build, folder, "BM_SendOnly")

        token = sign_in(svc, "bench@example.com", "pw")
        svc.clear_log()
        theirs = curl_median_ms(svc, token)
        curl_conns = len({r["conn"] for r in svc.requests("/api/me")})

    ratio = ours / theirs
    print(f"account_info: {me_calls} calls on {ours_conns} connection(s), median {ours:.3f} ms")
    print(f"  (the same request through the HTTP layer alone, on the calling thread: {http_only:.3f} ms)")
    print(f"curl:         {CALLS} requests on {curl_conns} connection(s), median {theirs:.3f} ms")
    print(f"ratio {ratio:.2f} (target at most 1.5)")
    return 0 if ours_conns == 1 and ratio <= 1.5 else 1


if __name__ == "__main__":
    sys.exit(main())
