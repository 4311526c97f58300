#!/usr/bin/env python3
"""The online service stand-in: the service's HTTPS API on loopback, for tests and
the demo. Prints one JSON line {"port", "ca"} when it is ready; runs until stopped.

    service.py --dir FOLDER [--port 0] [--ca-dir CA_FOLDER]

FOLDER receives the throw-away CA (ca.pem), which the client trusts through
VELTO_TEST_CA_FILE; with --ca-dir the CA there is used (and made when missing), so
that several stand-ins share one. Endpoint modules are listed in ENDPOINT_MODULES.
"""

import argparse
import importlib
import json
import signal
import sys

import simcore

ENDPOINT_MODULES = ["accounts", "devices", "store", "releases", "diag", "boot"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ca-dir")
    args = ap.parse_args()
    for name in ENDPOINT_MODULES:
        importlib.import_module(name)
    simcore.SIM.folder = args.dir
    ctx, ca = simcore.make_ca(args.dir, ca_folder=args.ca_dir)
    server = simcore.Server(("127.0.0.1", args.port), ctx)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(json.dumps({"port": server.server_address[1], "ca": ca}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
