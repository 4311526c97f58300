"""The stand-in hypervisor's state, shared by CorvManage, the VM supervisor and the agent.

Everything lives in the folder $SIM_CORVANE_HOME:

  corvane.json      machines, media, global extra data and settings (replaced atomically)
  .lock             flock'ed around every read-modify-write
  machines/<name>/  the default machine folder (clone and import may pick another base)

A machine record (corvane.json "machines"[name]) holds its settings as the tool sets
them: uuid, folder, state, cpus, memory, controllers, shared folders, NAT rules, extra
data, guest properties ({key: {value, timestamp, flags}}), snapshots, and "runtime"
while a VM process (the supervisor in sim/vm) plays it. Inside the machine folder:
<name>.corv (its settings file), Logs/Corv.log, its disks, guest/ (what the guest keeps
on its system disk: the VM user's home and its /etc changes) and scenario.json (how
the agent behaves, see sim/vm/agent).

Readers that only look (the agent's polls) use load() without the lock: the file is
replaced whole, so a read sees one consistent version.
"""

import fcntl
import json
import os
import signal
import time

# fnmatch and shutil are imported where they are used: the client runs the tool for
# every hypervisor operation, so start-up time matters.

STATES = ("poweroff", "running", "saved", "aborted", "aborted-saved", "paused")


class ToolError(Exception):
    """A refused operation: the message goes to standard error, the status is not 0."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def home():
    path = os.environ.get("SIM_CORVANE_HOME")
    if not path:
        raise ToolError("CorvManage: error: SIM_CORVANE_HOME is not set")
    os.makedirs(path, exist_ok=True)
    return path


def write_atomic(path, text):
    tmp = f"{path}.tmp-{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def state_file():
    return os.path.join(home(), "corvane.json")


def load():
    """The whole state, read without the lock (for polling readers)."""
    try:
        with open(state_file(), encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        data = {}
    data.setdefault("machines", {})
    data.setdefault("media", {})
    data.setdefault("extradata", {})
    data.setdefault("settings", {})
    return data


def default_machine_folder():
    return os.path.join(home(), "machines")


def process_start(pid):
    """The kernel's start time of a live process, so that a reused pid is not taken for
    it; None when it has ended (a zombie has ended too)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return None if fields[0] in "ZX" else int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def alive(runtime):
    return process_start(runtime["pid"]) == runtime["start"]


class Store:
    """The state, locked from construction until close(); save() writes it back.

    The host's side first settles VMs whose process died; the guest cannot see the
    host's processes and leaves that alone (host=False)."""

    def __init__(self, host=True):
        self.home = home()
        self.lock = open(os.path.join(self.home, ".lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.data = load()
        if host:
            self.reap()

    def close(self):
        self.lock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def save(self):
        write_atomic(state_file(), json.dumps(self.data, indent=1))

    @property
    def machines(self):
        return self.data["machines"]

    def machine(self, name):
        for key, m in self.machines.items():
            if name in (key, m["uuid"]):
                return key, m
        raise ToolError(f"CorvManage: error: Could not find a registered machine named '{name}'")

    def reap(self):
        """A VM whose supervisor died without saying so has been aborted."""
        changed = False
        for name, m in self.machines.items():
            rt = m.get("runtime")
            if rt and not alive(rt):
                power_off(m, "poweroff" if rt.get("stopping") else "aborted")
                log(m, "VM process gone: state " + m["state"])
                changed = True
        if changed:
            self.save()

    def attached_anywhere(self, path):
        return [name for name, m in self.machines.items() if path in attached_media(m)]


# ---- machines ----

def new_machine(uuid, folder, cpus=2, memory=4096):
    return {
        "uuid": uuid, "folder": folder, "state": "poweroff", "state_time": time.time(),
        "cpus": cpus, "memory": memory, "ostype": "Linux_arm64",
        "controllers": [{"name": "SATA", "type": "IntelAhci", "portcount": 1, "attachments": {}}],
        "nic1": "nat", "localhostreachable": False, "natpf": [],
        "clipboard": "disabled", "draganddrop": "disabled",
        "sharedfolders": [], "extradata": {}, "props": {}, "snapshots": [],
    }


def settings_file(name, m):
    return os.path.join(m["folder"], name + ".corv")


def write_settings_file(name, m):
    os.makedirs(os.path.join(m["folder"], "Logs"), exist_ok=True)
    write_atomic(settings_file(name, m), json.dumps({"name": name, "uuid": m["uuid"]}))


def log(m, line):
    logs = os.path.join(m["folder"], "Logs")
    os.makedirs(logs, exist_ok=True)
    with open(os.path.join(logs, "Corv.log"), "a", encoding="utf-8") as f:
        f.write(f"{time.strftime('%H:%M:%S')} {line}\n")


def set_state(m, state):
    m["state"] = state
    m["state_time"] = time.time()


def power_off(m, state="poweroff"):
    """The VM has stopped: transient guest properties go with it."""
    set_state(m, state)
    m.pop("runtime", None)
    m["props"] = {k: p for k, p in m["props"].items() if "TRANSIENT" not in p["flags"].split(",")}


def refuse_while_running(name, m):
    if m["state"] in ("running", "paused"):
        raise ToolError(f"CorvManage: error: The machine '{name}' is already locked for a session (or being unlocked)")


def attached_media(m):
    return [a["medium"] for c in m["controllers"] for a in c["attachments"].values()]


def data_slot(m):
    """The medium on port 1, device 0 of the first controller, or None."""
    if not m["controllers"]:
        return None
    a = m["controllers"][0]["attachments"].get("1-0")
    return a["medium"] if a else None


# ---- guest properties ----

def set_prop(m, key, value, flags=""):
    m["props"][key] = {"value": value, "timestamp": time.time_ns(), "flags": flags}


def match_patterns(key, patterns):
    """Patterns as the tool takes them: shell-style, several joined by "|"."""
    import fnmatch
    words = [p for arg in patterns for p in arg.split("|") if p]
    return not words or any(fnmatch.fnmatchcase(key, p) for p in words)


def guest_write(machine, key, value):
    """The guest's side of the property service: a read-only key stays as it is.

    value None deletes the key. Returns False when the write was refused."""
    with Store(host=False) as store:
        _, m = store.machine(machine)
        prop = m["props"].get(key)
        if prop and {"RDONLYGUEST", "READONLY"} & set(prop["flags"].split(",")):
            return False
        if value is None:
            m["props"].pop(key, None)
        else:
            set_prop(m, key, value, prop["flags"] if prop else "")
        store.save()
    return True


# ---- the VM process ----

def signal_vm(m, sig):
    rt = m.get("runtime")
    if rt and alive(rt):
        os.kill(rt["pid"], sig)
        return True
    return False


def wait_gone(runtime, seconds):
    deadline = time.monotonic() + seconds
    while alive(runtime) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(runtime)


def stop_vm(name):
    """Hard power-off: the supervisor tears the VM down; returns when it has."""
    with Store() as store:
        _, m = store.machine(name)
        rt = m.get("runtime")
        if rt:
            rt["stopping"] = True
            store.save()
    if rt and signal_vm({"runtime": rt}, signal.SIGTERM) and not wait_gone(rt, 30):
        os.kill(rt["pid"], signal.SIGKILL)
        wait_gone(rt, 10)
    with Store() as store:
        _, m = store.machine(name)
        if m["state"] in ("running", "paused"):
            power_off(m)
            log(m, "VM state changed to poweroff")
            store.save()


# ---- files ----

def remove_tree(path):
    import shutil
    shutil.rmtree(path, ignore_errors=True)


def copy_file(src, dst):
    import shutil
    shutil.copyfile(src, dst)


def copy_tree(src, dst):
    """A copy of a guest folder; the overlay's work folder is the kernel's and stays behind."""
    if os.path.isdir(src):
        import shutil
        shutil.copytree(src, dst, symlinks=True, ignore=shutil.ignore_patterns("etc-work"))
