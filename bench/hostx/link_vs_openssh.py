#!/usr/bin/env python3
"""The host link as a program in the VM sees it, beside the same nesting built from
OpenSSH alone. The stand-in VM runs with its password pushed and `velto-dev hostx
link` holding the link; for comparison an OpenSSH client on this machine holds a
reverse forward (ssh -R) from the VM to this machine's own sshd, and the VM uses that.

  hostx true           hyperfine in the VM, warm connection master, against
                       ssh through the -R forward (master kept as well)
  1 GiB into a command  head -c 1G /dev/zero | hostx 'cat >/dev/null', against the same
                       through the -R forward
  1 GiB read from mount dd from ~/Host/proj (the link's sshfs), against sshfs through
                       the -R forward

Usage (root, from the repository): bench/hostx/link_vs_openssh.py [BUILD_DIR] [SIZE_MIB]
(defaults build, 1024). Prints seconds per step and hyperfine's table.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
SIZE_MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
os.environ.setdefault("VELTO_DEV", str(BUILD / "bin" / "velto-dev"))
os.environ.setdefault("VELTO_SIM_DIR", str(ROOT / "sim"))
sys.path[:0] = [str(ROOT / "client" / "tests" / "e2e"), str(ROOT / "sim" / "service")]

from harness import ServiceSim  # noqa: E402
from net_fixtures import free_port, wait_for  # noqa: E402
from test_vm_config import FIXTURE, ID, VM, edit_vm  # noqa: E402
from velto_keyring import KeyringSession  # noqa: E402
from vm_fixtures import Corvane  # noqa: E402

DEV = os.environ["VELTO_DEV"]
FORWARD = 22122  # the OpenSSH side's port in the VM


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{args[-1]!r} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def main():
    tmp = Path(tempfile.mkdtemp(prefix="hxlink", dir="/tmp"))
    procs = []
    corvane = Corvane(tmp)
    try:
        with ServiceSim(tmp) as svc, KeyringSession(tmp) as keyring:
            svc.add_account("u@x", "pw")
            svc.config(device_config=FIXTURE)
            env = keyring.env({**svc.env(), **{k: corvane.env[k] for k in
                                               ("SIM_CORVANE_HOME", "VELTO_DATA_DIR", "VELTO_TEST_CORVMANAGE")}})
            run([DEV, "call", "login", json.dumps({"server": svc.url, "email": "u@x", "password": "pw"})], env=env)
            key = tmp / "bench_key"
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)])
            corvane.run("_sim", "addvm", VM)
            dot_ssh = Path(corvane.folder(VM)) / "guest" / "home" / "vmuser" / ".ssh"
            dot_ssh.mkdir(parents=True)
            shutil.copy(f"{key}.pub", dot_ssh / "authorized_keys")
            port = free_port()
            corvane.run("modifyvm", VM, "--natpf1", f"ssh,tcp,127.0.0.1,{port},,22")
            proj = tmp / "proj"
            proj.mkdir()
            edit_vm(env, name="bench", machine=VM, ssh_port=port,
                    hostx={"enabled": True, "dir": str(proj), "cmd": ""})
            corvane.run("startvm", VM, "--type", "headless")
            wait_for(lambda: corvane.props(VM).get("/velto/status/agent"), "the agent", timeout=60)
            run([DEV, "vm", "push", ID], env=env)

            link = subprocess.Popen([DEV, "hostx", "link"], env=dict(env, SHELL=""), stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            procs.append(link)
            for line in link.stdout:
                if json.loads(line).get("state") == "ok":
                    break

            # This machine's own sshd for the OpenSSH side, and the -R forward into the VM.
            sport = free_port()
            (tmp / "authorized").write_text(Path(f"{key}.pub").read_text())
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp / "host_key")])
            (tmp / "sshd_config").write_text(
                f"ListenAddress 127.0.0.1:{sport}\nHostKey {tmp / 'host_key'}\nAuthorizedKeysFile {tmp / 'authorized'}\n"
                "StrictModes no\nPasswordAuthentication no\nPidFile none\nUsePAM no\n"
                "Subsystem sftp internal-sftp\n")
            os.makedirs("/run/sshd", exist_ok=True)
            procs.append(subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(tmp / "sshd_config")],
                                          stderr=subprocess.DEVNULL))
            vm_ssh = ["ssh", "-i", str(key), "-p", str(port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                      "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "vmuser@127.0.0.1"]
            procs.append(subprocess.Popen(vm_ssh[:-1] + ["-N", "-R", f"127.0.0.1:{FORWARD}:127.0.0.1:{sport}",
                                                         "vmuser@127.0.0.1"]))
            config = (f"Host plain\n  HostName 127.0.0.1\n  Port {FORWARD}\n  User root\n"
                      "  IdentityFile ~/.ssh/bench_key\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
                      "  LogLevel ERROR\n  ControlMaster auto\n  ControlPath ~/.ssh/mux-%C\n  ControlPersist 600\n")

            def in_vm(command, **kw):
                return run(vm_ssh + [command], **kw)

            in_vm("umask 077; cat > ~/.ssh/bench_key", input=key.read_text())
            in_vm(f"printf '%s' '{config}' > ~/.ssh/plain_config; mkdir -p ~/plain")
            wait_for(lambda: subprocess.run(vm_ssh + ["ssh -F ~/.ssh/plain_config plain true"]).returncode == 0,
                     "the OpenSSH forward", timeout=30)
            in_vm("sshfs -F ~/.ssh/plain_config -o ControlPath=none plain:" + str(proj) + " ~/plain")
            in_vm("PATH=$HOME/.local/bin:$PATH; hostx true")
            run(["dd", "if=/dev/urandom", f"of={proj / 'big'}", "bs=1M", f"count={SIZE_MIB}", "status=none"])

            def timed(command):
                start = time.monotonic()
                in_vm(command)
                return time.monotonic() - start

            hostx = "PATH=$HOME/.local/bin:$PATH hostx"
            plain = "ssh -F ~/.ssh/plain_config plain"
            rows = [
                (f"{SIZE_MIB} MiB into a command", timed(f"head -c {SIZE_MIB}M /dev/zero | {hostx} 'cat >/dev/null'"),
                 timed(f"head -c {SIZE_MIB}M /dev/zero | {plain} 'cat >/dev/null'")),
                (f"{SIZE_MIB} MiB read from the mount", timed("dd if=$HOME/Host/proj/big of=/dev/null bs=1M status=none"),
                 timed("dd if=$HOME/plain/big of=/dev/null bs=1M status=none")),
            ]
            print(f"{'step (s)':34} {'link':>10} {'OpenSSH':>10}")
            for name, a, b in rows:
                print(f"{name:34} {a:10.2f} {b:10.2f}")
            print(in_vm(f"cd /tmp; hyperfine -N --warmup 3 --runs {os.environ.get('RUNS', '20')} "
                        f"'env PATH=/home/vmuser/.local/bin:/usr/bin:/bin hostx true' "
                        f"'ssh -F /home/vmuser/.ssh/plain_config plain true'").stdout)
            in_vm("fusermount3 -u ~/plain || true")
            link.stdin.close()
            link.wait(timeout=30)
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                p.wait()
        corvane.run("_sim", "shutdown-all", check=False)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
