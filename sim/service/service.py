#!/usr/bin/python3
"""The online service stand-in: the service's HTTPS API on loopback, for tests and
the demo. Prints one JSON line {"port", "ca"} when it is ready; runs until stopped
(SIGINT or SIGTERM end it quietly).

    service.py --dir FOLDER [--port 0] [--ca-dir CA_FOLDER] [--gateway HOST:PORT]

FOLDER receives the throw-away CA (ca.pem), which the client trusts through
VELTO_TEST_CA_FILE; with --ca-dir the CA there is used (and made when missing), so
that several stand-ins share one. With --gateway the device configuration handed out
names that gateway (the stand-in of gateway.py) instead of the default one. Endpoint modules are listed in ENDPOINT_MODULES.
"""

import argparse
import copy
import importlib
import json
import signal
import sys

import devices
import simcore

ENDPOINT_MODULES = ["accounts", "devices", "store", "releases", "diag", "boot", "hostproxy", "feishu"]
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def end_quietly(*_):
    """Ends the stand-in on its first SIGINT or SIGTERM. Further ones (the demo's
    script sends SIGTERM right after the Ctrl+C) are taken and dropped, so they cannot
    break into the clean-up at exit. Not SIG_IGN: Python would report a signal that
    arrived just before the switch as ignored, in the middle of that clean-up."""
    for sig in ENDING_SIGNALS:
        signal.signal(sig, lambda *_: None)
    sys.exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ca-dir")
    ap.add_argument("--gateway")
    args = ap.parse_args()
    for name in ENDPOINT_MODULES:
        importlib.import_module(name)
    if args.gateway:
        host, _, port = args.gateway.rpartition(":")
        config = copy.deepcopy(devices.DEFAULT_CONFIG)
        config["servers"][0].update(host=host, port=int(port))
        simcore.SIM.config["device_config"] = config
    simcore.SIM.folder = args.dir
    ctx, ca = simcore.make_ca(args.dir, ca_folder=args.ca_dir)
    server = simcore.Server(("127.0.0.1", args.port), ctx)
    # Ctrl+C in the demo's terminal reaches the stand-in too: it ends quietly.
    for sig in ENDING_SIGNALS:
        signal.signal(sig, end_quietly)
    print(json.dumps({"port": server.server_address[1], "ca": ca}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
