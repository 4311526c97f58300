"""Global TUN mode for real, in network namespaces of the test's own.

"box" holds the whole client side: the service and macOS stand-ins, `velto-dev
serve`, and the helper and core that the osascript stand-in starts as root. A veth
pair joins it to "far", which holds nginx and two tinyproxy nodes at 198.51.100.10,
an address outside every excluded prefix, so that its routes lead into the core's
TUN device once global mode is on. The test's own thread enters "box" (setns) while
the rig lives: every process the rig starts and every socket the test opens is
there, and the machine's own routes are never touched. The namespaces, and all that
still runs in them, go when the test ends, pass or fail.

Needs root and /dev/net/tun; without them the tests are skipped.
"""
import json
import os
import re
import subprocess

import pytest

from net_fixtures import inside, netns, wait_port  # noqa: F401 (fixture)
from test_hostproxy_service import ProxyRig

FAR = "198.51.100.10"
PAGE_PORT = 80   # the page a user fetches in global mode
CHECK_PORT = 81  # the core's connectivity check, apart so that it is not counted as the user's
RESOLVER = "198.51.100.53"  # the public resolver whose route global mode checks
NODE_PORTS = (3128, 3129)
PAGE = "far page"


def tun_missing():
    """Why global mode cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root for network namespaces and a TUN device"
    try:
        os.close(os.open("/dev/net/tun", os.O_RDWR))
    except OSError as e:
        return f"no usable /dev/net/tun ({e.strerror})"
    return None


def wire(box, far):
    box.sh(f"ip link add vb0 netns {box.name} type veth peer name vf0 netns {far.name}")
    box.sh("ip addr add 203.0.113.1/24 dev vb0 && ip link set vb0 up && ip route add default via 203.0.113.2")
    far.sh("ip addr add 203.0.113.2/24 dev vf0 && ip link set vf0 up && ip route add default via 203.0.113.1")
    far.sh(f"ip addr add {FAR}/32 dev vf0 && ip addr add {RESOLVER}/32 dev vf0")


def start_far_nginx(far, folder):
    folder.mkdir()
    conf = folder / "nginx.conf"
    conf.write_text(f"""daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy; fastcgi_temp_path {folder}/fcgi;
  uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
  server {{ listen {FAR}:{PAGE_PORT}; location / {{ return 200 "{PAGE}\\n"; }} }}
  server {{ listen {FAR}:{CHECK_PORT}; location / {{ return 204; }} }}
}}
""")
    far.popen(["/usr/sbin/nginx", "-p", str(folder), "-c", str(conf), "-e", str(folder / "error.log")],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for port in (PAGE_PORT, CHECK_PORT):
        wait_port(far, port, FAR)


def start_far_tinyproxy(far, folder, port):
    log = folder / f"node-{port}.log"
    conf = folder / f"node-{port}.conf"
    conf.write_text(f'Port {port}\nListen {FAR}\nMaxClients 20\nLogFile "{log}"\nLogLevel Connect\n')
    far.popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(far, port, FAR)
    return port, log


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=True).stdout


def netns_inode(pid):
    try:
        return os.stat(f"/proc/{pid}/ns/net").st_ino
    except OSError:
        return None


class TunRig(ProxyRig):
    """The service rig in "box", with its nodes in "far"."""

    node_host = FAR

    def __init__(self, tmp_path, box, far):
        self.box, self.far = box, far
        super().__init__(tmp_path)
        # Real time: the core's start (a Python program setting up a device and its
        # routes) gets its full 15 s on a loaded machine.
        self.env.update(VELTO_TEST_CORE_CHECK_URL=f"http://{FAR}:{CHECK_PORT}/generate_204",
                        VELTO_TEST_PUBLIC_RESOLVER=RESOLVER, VELTO_TEST_TIME_SCALE="1")

    def start_nodes(self):
        return [start_far_tinyproxy(self.far, self.tmp, port) for port in NODE_PORTS]

    def crossings(self):
        """Connections to the far page that the nodes carried."""
        return sum(self.node_log(i).count(f"CONNECT {FAR}:{PAGE_PORT}") for i in range(len(self.nodes)))

    def fetch(self):
        """A plain fetch of the far page, through whatever the routes say."""
        r = subprocess.run(["curl", "-s", "-m", "20", f"http://{FAR}:{PAGE_PORT}/"], capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None

    def utuns(self):
        return re.findall(r"^\d+: (utun\d+)[:@]", ip("-o", "link", "show"), re.M)

    def addresses(self, device):
        return re.findall(r"inet6? (\S+)", ip("-o", "addr", "show", "dev", device))

    def route_device(self, address):
        return re.search(r" dev (\S+)", ip("route", "get", address)).group(1)

    def policy_rules(self):
        """Policy rules beyond the three every namespace starts with, both families."""
        rules = ip("-4", "rule", "show") + ip("-6", "rule", "show")
        return [r for r in rules.splitlines() if not re.match(r"\d+:\s+from all lookup (local|main|default)$", r)]

    def helpers(self):
        """Helper runs (command lines with --tun-helper) inside "box"."""
        box = os.stat(f"/run/netns/{self.box.name}").st_ino
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"\0--tun-helper\0" in f.read() and netns_inode(pid) == box:
                        found.append(int(pid))
            except OSError:
                pass
        return found

    def osascript_calls(self):
        log = self.mac / "osascript.log"
        return [json.loads(line)["args"] for line in log.read_text().splitlines()] if log.exists() else []

    def token_files(self):
        return sorted(p.name for p in (self.tmp / "data").glob("helper-*.token"))


@pytest.fixture
def tun_rig(netns, tmp_path):  # noqa: F811
    """A signed-in TunRig in "box"; the test's thread is in "box" until it ends."""
    why = tun_missing()
    if why:
        pytest.skip(why)
    box, far = netns(), netns()
    wire(box, far)
    start_far_nginx(far, tmp_path / "far-web")
    with inside(box):
        rig = None
        try:
            rig = TunRig(tmp_path, box, far)
            rig.start_serve("--background")
            rig.sign_in()
            yield rig
        finally:
            if rig:
                rig.close()
