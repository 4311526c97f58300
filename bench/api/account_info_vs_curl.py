#!/usr/bin/env python3
"""account_info side by side with curl, against the service stand-in.

In each of ROUNDS rounds, one process makes CALLS sequential account_info calls
(bench/api_bench) and one curl process makes the same GET /api/me CALLS times,
reusing its connection; the two sides take turns (the first of each round
alternates) so that a change in the machine's load hits both alike. It reports
each side's median per-call time over all rounds, the median of the per-round
ratios, and the most connections one client process opened at the stand-in.
The target: the client opens one connection per process, and the median ratio is
at most 1.5. Exit status 1 when a target is missed.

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

ROUNDS = 7
CALLS = 200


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
                        "--benchmark_filter=" + benchmark, f"--benchmark_repetitions={CALLS}"],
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
    ours, theirs, ratios, ours_conns, curl_conns = [], [], [], 0, 0
    with tempfile.TemporaryDirectory() as folder, ServiceSim(folder) as svc:
        svc.add_account("bench@example.com", "pw")
        token = sign_in(svc, "bench@example.com", "pw")
        for r in range(ROUNDS):
            got = {}
            for side in (("ours", "curl") if r % 2 == 0 else ("curl", "ours")):
                svc.clear_log()
                if side == "ours":
                    got[side] = client_median_ms(svc, build, folder, "BM_AccountInfo")
                    ours_conns = max(ours_conns, len({q["conn"] for q in svc.requests("/api/me")}))
                else:
                    got[side] = curl_median_ms(svc, token)
                    curl_conns = max(curl_conns, len({q["conn"] for q in svc.requests("/api/me")}))
            ours.append(got["ours"])
            theirs.append(got["curl"])
            ratios.append(got["ours"] / got["curl"])
        http_only = client_median_ms(svc, build, folder, "BM_SendOnly")

    ratio = statistics.median(ratios)
    print(f"{ROUNDS} rounds of {CALLS} calls each side, in turns")
    print(f"account_info: median {statistics.median(ours):.3f} ms per call, "
          f"at most {ours_conns} connection(s) per process")
    print(f"  (the same request through the HTTP layer alone, on the calling thread: {http_only:.3f} ms)")
    print(f"curl:         median {statistics.median(theirs):.3f} ms per transfer, "
          f"at most {curl_conns} connection(s) per process")
    print("per-round ratios " + " ".join(f"{x:.2f}" for x in ratios))
    print(f"median ratio {ratio:.2f} (target at most 1.5)")
    return 0 if ours_conns == 1 and ratio <= 1.5 else 1


if __name__ == "__main__":
    sys.exit(main())
