#!/usr/bin/env python3
"""account_info side by side with curl, against the service stand-in.

In each of ROUNDS rounds, one process makes CALLS sequential account_info calls the
way a page command makes them (bench/api_bench's command path: handed from the
calling thread to the runtime as a task, the answer handed back), one makes them
inside the runtime, and one curl process makes the same GET /api/me CALLS times,
reusing its connection; the three take turns (the first of each round changes) so
that a change in the machine's load hits all alike. It reports each side's median
and slowest-decile (90th percentile) time per call over all rounds, the median of
the per-round ratios to curl, and the most connections one client process opened
at the stand-in. The target: the client opens one connection per process, and the
command path's median ratio is at most 1.5. Exit status 1 when a target is missed.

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


def client_ms(svc, build, folder, benchmark):
    """(median, 90th percentile) ms per call of the benchmark."""
    env = dict(os.environ, VELTO_BENCH_SERVICE=svc.url, VELTO_BENCH_EMAIL="bench@example.com",
               VELTO_BENCH_PASSWORD="pw", VELTO_DATA_DIR=os.path.join(folder, "data"), **svc.env())
    r = subprocess.run([os.path.join(build, "bench", "api_bench"), "--benchmark_format=json",
                        "--benchmark_filter=^" + benchmark + "/", f"--benchmark_repetitions={CALLS}"],
                       env=env, capture_output=True, text=True, check=True)
    runs = json.loads(r.stdout)["benchmarks"]
    out = []
    for name in ("median", "p90"):
        row = next((b for b in runs if b.get("aggregate_name") == name), None)
        if row is None:  # a benchmark without the statistic
            out.append(None)
            continue
        if row.get("error_occurred"):
            sys.exit("api_bench: " + row.get("error_message", "failed"))
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[row["time_unit"]]
        out.append(row["real_time"] * scale)
    return tuple(out)


def p90(values):
    values = sorted(values)
    return values[min(len(values) - 1, len(values) * 9 // 10)]


def curl_ms(svc, token):
    url = svc.url + "/api/me"
    args = ["curl", "-s", "--fail", "--cacert", svc.ca, "-H", "Authorization: Bearer " + token,
            "-H", "X-Velto-Client: 0.2.47", "-w", "%{http_code} %{time_total}\n"]
    for _ in range(CALLS):
        args += ["-o", "/dev/null", url]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout.split("\n")
    rows = [line.split() for line in out if line.strip()]
    if len(rows) != CALLS or any(code != "200" for code, _ in rows):
        sys.exit("curl: not every transfer answered 200")
    times = [float(t) * 1e3 for _, t in rows]
    return statistics.median(times), p90(times)


SIDES = {"command": "BM_CommandPath", "runtime": "BM_AccountInfo", "curl": None}


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    got = {side: [] for side in SIDES}
    conns = {side: 0 for side in SIDES}
    with tempfile.TemporaryDirectory() as folder, ServiceSim(folder) as svc:
        svc.add_account("bench@example.com", "pw")
        token = sign_in(svc, "bench@example.com", "pw")
        order = list(SIDES)
        for r in range(ROUNDS):
            for side in order[r % 3:] + order[:r % 3]:
                svc.clear_log()
                got[side].append(curl_ms(svc, token) if side == "curl" else client_ms(svc, build, folder, SIDES[side]))
                conns[side] = max(conns[side], len({q["conn"] for q in svc.requests("/api/me")}))
        http_only = client_ms(svc, build, folder, "BM_SendOnly")[0]

    ratios = {side: [m / c[0] for (m, _), c in zip(got[side], got["curl"])] for side in ("command", "runtime")}
    print(f"{ROUNDS} rounds of {CALLS} calls each side, in turns; ms per call: median, slowest decile from")
    names = {"command": "command path", "runtime": "in the runtime", "curl": "curl"}
    for side in SIDES:
        median = statistics.median(m for m, _ in got[side])
        tail = statistics.median(t for _, t in got[side])
        ratio = f"   ratio to curl {statistics.median(ratios[side]):.2f}" if side in ratios else ""
        print(f"  {names[side]:<15} {median:7.3f} {tail:7.3f}   at most {conns[side]} connection(s){ratio}")
    print(f"  (the same request through the HTTP layer alone, on the calling thread: {http_only:.3f} ms)")
    print("command path per-round ratios " + " ".join(f"{x:.2f}" for x in ratios["command"]))
    ratio = statistics.median(ratios["command"])
    print(f"command path median ratio {ratio:.2f} (target at most 1.5)")
    return 0 if conns["command"] == 1 and conns["runtime"] == 1 and ratio <= 1.5 else 1


if __name__ == "__main__":
    sys.exit(main())
