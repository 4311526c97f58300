"""Stand-in for the hypervisor's command-line manager tool, CorvManage: the tool's
work, which the executable CorvManage beside this file runs.

The hypervisor's state is kept by corvstore.py (next to this file) in $SIM_CORVANE_HOME;
besides it:

  faults.json   optional switches that make matching calls fail, hang or answer late
  calls.log     one line per call, the arguments as JSON (for tests)

faults.json is a list of rules, the first matching one wins:

  {"args": ["startvm"],     the call's arguments start with these ("*" matches any one)
   "stderr": "  boom \\n",  written to standard error
   "stdout": "",            written to standard output
   "exit": 1,               exit status (default 1)
   "hang": false,           true: never answer (until killed)
   "delay": 5,              seconds to wait first, multiplied by VELTO_TEST_TIME_SCALE
                            as the client's waits are; a rule with a delay and
                            without "exit" then lets the call run as usual
   "times": 2}              optional: the rule is used this many times, then dropped

In "stdout" and "stderr", the lone surrogates \udc80-\udcff stand for the raw bytes
0x80-0xff, so a rule can produce output that is not valid UTF-8.

startvm hands the machine to a VM process (sim/vm/supervisor.py), which plays it until
it is powered off, reset, shut down by its guest, or dies (the machine is then
"aborted").

An image for "import" is a tar file holding descriptor.json ({"cpus": n, "memory": MiB,
"ostype": text, "disks": [member names]}), the disk files it names and optionally
scenario.json (the agent's behaviour, copied into the new machine's folder).

Test set-up (not part of the real tool's interface):

  CorvManage _sim addvm NAME [--running] [--log TEXT]   register a machine (with a
                                                        system disk); --running marks
                                                        it running with no VM behind it
  CorvManage _sim setstate NAME STATE                    e.g. saved, aborted-saved
  CorvManage _sim set enumerate-form 1|2                 "Name: k, value: v, ..." or
                                                        "k = 'v' @ time" lines
  CorvManage _sim mkimage FILE [--scenario JSONFILE]     write an image for "import"
  CorvManage _sim shutdown-all                           power off every VM of the store

To add a subcommand, write a function cmd_<name>(args) and list it in COMMANDS.
Every call runs in the foreground and ends (or hangs) itself: nothing is left in the
background holding the caller's pipes.
"""

import fcntl
import json
import os
import signal
import sys
import time

from corvstore import (STATES, Store, ToolError, attached_media, copy_file, copy_tree, default_machine_folder,
                       home, load, log, match_patterns, new_machine, power_off, process_start, refuse_while_running,
                       remove_tree, set_prop, set_state, settings_file, signal_vm, stop_vm, write_atomic,
                       write_settings_file)

VERSION = "3.2.1r4711"
SIM = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
PROP_FLAGS = {"TRANSIENT", "TRANSRESET", "RDONLYGUEST", "RDONLYHOST", "READONLY"}


def new_uuid():
    import uuid
    return str(uuid.uuid4())


def options(args, with_value, flags=()):
    """Parses "--opt value" and bare "--flag" arguments into a dict; refuses others."""
    out, i = {}, 0
    while i < len(args):
        a = args[i]
        if a in flags:
            out[a] = True
            i += 1
        elif a in with_value and i + 1 < len(args):
            out[a] = args[i + 1]
            i += 2
        else:
            raise ToolError(f"CorvManage: error: Invalid parameter '{a}'")
    return out


def number(text, what):
    if not text.isdigit():
        raise ToolError(f"CorvManage: error: Invalid {what} '{text}'")
    return int(text)


def mr_quote(value):
    """A machine-readable text value: backslashes and double quotes escaped."""
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


def disk_header(uuid, size_mb):
    return f"CORVDISK {json.dumps({'uuid': uuid, 'size_mb': size_mb})}\n"


def register_medium(store, path, **info):
    media = store.data["media"]
    if path not in media:
        media[path] = {"uuid": new_uuid(), "size_mb": 0, "type": "normal", **info}
    return media[path]


# ---- subcommands ----

def cmd_version(args):
    print(VERSION)


def cmd_list(args):
    if args not in (["vms"], ["runningvms"], ["systemproperties"]):
        raise ToolError("CorvManage: error: usage: list vms|runningvms|systemproperties")
    with Store() as store:
        if args[0] == "systemproperties":
            print("API version:                     3_2")
            print(f"Default machine folder:          {default_machine_folder()}")
            print("Maximum guest RAM size:          2097152 Megabytes")
            return
        for name, m in store.machines.items():
            if args[0] == "vms" or m["state"] == "running":
                print(f'"{name}" {{{m["uuid"]}}}')


def cmd_showvminfo(args):
    if len(args) != 2 or args[1] != "--machinereadable":
        raise ToolError("CorvManage: error: usage: showvminfo <vm> --machinereadable")
    with Store() as store:
        name, m = store.machine(args[0])
    folder = m["folder"]
    lines = [
        f"name={mr_quote(name)}", 'groups="/"', f'ostype={mr_quote(m["ostype"])}', f'UUID="{m["uuid"]}"',
        f"CfgFile={mr_quote(settings_file(name, m))}",
        f'SnapFldr={mr_quote(os.path.join(folder, "Snapshots"))}',
        f'LogFldr={mr_quote(os.path.join(folder, "Logs"))}',
        f'memory={m["memory"]}', "pagefusion=off", "vram=16", f'cpus={m["cpus"]}',
        f'VMState="{m["state"]}"',
        f'VMStateChangeTime="{time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(m["state_time"]))}.000000000"',
    ]
    for i, c in enumerate(m["controllers"]):
        lines += [f"storagecontrollername{i}={mr_quote(c['name'])}", f'storagecontrollertype{i}="{c["type"]}"',
                  f'storagecontrollerinstance{i}="0"', f'storagecontrollermaxportcount{i}="30"',
                  f'storagecontrollerportcount{i}="{c["portcount"]}"', f'storagecontrollerbootable{i}="on"']
    for c in m["controllers"]:
        for port in range(c["portcount"]):
            a = c["attachments"].get(f"{port}-0")
            lines.append(f'"{c["name"]}-{port}-0"={mr_quote(a["medium"] if a else "none")}')
            if a:
                medium = store.data["media"].get(a["medium"], {})
                lines.append(f'"{c["name"]}-ImageUUID-{port}-0"="{medium.get("uuid", "")}"')
    lines += [f'nic1="{m["nic1"]}"', 'natnet1="nat"', 'macaddress1="080027C0FFEE"']
    lines += [f'Forwarding({i})={mr_quote(",".join(r))}' for i, r in enumerate(m["natpf"])]
    lines += [f'clipboard="{m["clipboard"]}"', f'draganddrop="{m["draganddrop"]}"']
    for i, f in enumerate(m["sharedfolders"], 1):
        lines += [f"SharedFolderNameMachineMapping{i}={mr_quote(f['name'])}",
                  f"SharedFolderPathMachineMapping{i}={mr_quote(f['hostpath'])}"]
    if m["snapshots"]:
        current = m["snapshots"][-1]
        lines += [f"CurrentSnapshotName={mr_quote(current['name'])}", f'CurrentSnapshotUUID="{current["uuid"]}"']
        lines += [f"SnapshotName{'' if i == 0 else '-' + str(i)}={mr_quote(s['name'])}"
                  for i, s in enumerate(m["snapshots"])]
    print("\n".join(lines))


def cmd_startvm(args):
    opts = options(args[1:], {"--type"}) if args else None
    if not args or opts.get("--type", "gui") not in ("gui", "headless", "separate"):
        raise ToolError("CorvManage: error: usage: startvm <vm> [--type gui|headless]")
    import subprocess
    read_end, write_end = os.pipe()
    with Store() as store:
        name, m = store.machine(args[0])
        if m["state"] in ("running", "paused"):
            raise ToolError(f"CorvManage: error: The machine '{name}' is already locked by a session "
                            "(or being locked or unlocked)")
        os.makedirs(os.path.join(m["folder"], "Logs"), exist_ok=True)
        with open(os.path.join(m["folder"], "Logs", "VM.log"), "ab") as out:
            vm = subprocess.Popen(
                [sys.executable, "-S", os.path.join(SIM, "vm", "supervisor.py"), name, str(write_end)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=out, pass_fds=(write_end,), start_new_session=True)
        os.close(write_end)
        set_state(m, "running")
        m["runtime"] = {"pid": vm.pid, "start": process_start(vm.pid), "acpi": 0}
        log(m, "VM state changed to running")
        store.save()
    print(f'Waiting for VM "{name}" to power on...')
    with os.fdopen(read_end, encoding="utf-8") as report:
        answer = report.read().strip()
    if answer != "ok":
        vm.wait()
        with Store() as store:
            _, m = store.machine(name)
            if m["state"] == "running":
                power_off(m)
                store.save()
        raise ToolError(f"CorvManage: error: The VM session was aborted: {answer or 'the VM process ended'}")
    print(f'VM "{name}" has been successfully started.')


def cmd_controlvm(args):
    if len(args) < 2:
        raise ToolError("CorvManage: error: usage: controlvm <vm> poweroff|reset|acpipowerbutton|setvideomodehint")
    action, rest = args[1], args[2:]
    with Store() as store:
        name, m = store.machine(args[0])
        if m["state"] not in ("running", "paused"):
            raise ToolError(f"CorvManage: error: Machine '{name}' is not currently running")
        if action == "poweroff" and not rest:
            pass
        elif action == "reset" and not rest:
            signal_vm(m, signal.SIGUSR1)
            log(m, "VM reset")
        elif action == "acpipowerbutton" and not rest:
            if "runtime" in m:
                m["runtime"]["acpi"] += 1
            log(m, "ACPI power button pressed")
            store.save()
        elif action == "setvideomodehint" and len(rest) in (2, 3, 4):
            width, height = number(rest[0], "width"), number(rest[1], "height")
            m["video_hint"] = [width, height] + [number(x, "value") for x in rest[2:]]
            log(m, f"video mode hint {width}x{height}")
            store.save()
        else:
            raise ToolError(f"CorvManage: error: Invalid parameter '{action}'")
    if action == "poweroff":
        stop_vm(name)
        print("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%")


def cmd_discardstate(args):
    if len(args) != 1:
        raise ToolError("CorvManage: error: usage: discardstate <vm>")
    with Store() as store:
        name, m = store.machine(args[0])
        refuse_while_running(name, m)
        if m["state"] in ("saved", "aborted-saved"):
            set_state(m, "poweroff" if m["state"] == "saved" else "aborted")
            store.save()


def matching_props(vm, patterns):
    """{key: (value, flags, timestamp)} of the machine's properties that match, read
    without the lock (a write of the same value is a change too)."""
    for key, m in load()["machines"].items():
        if vm in (key, m["uuid"]):
            return {k: (p["value"], p["flags"], p["timestamp"]) for k, p in m["props"].items()
                    if match_patterns(k, [patterns])}
    raise ToolError(f"CorvManage: error: Could not find a registered machine named '{vm}'")


def wait_for_change(vm, rest):
    """guestproperty wait: the first change of a matching property after the call began,
    as one line; a time-out says so on standard error (exit status 2 with
    --fail-on-timeout, else 0). Changes before the call are not reported."""
    if not rest:
        raise ToolError("CorvManage: error: usage: guestproperty wait <vm> <patterns> [--timeout <ms>] "
                        "[--fail-on-timeout]")
    opts = options(rest[1:], {"--timeout"}, ("--fail-on-timeout",))
    limit = number(opts["--timeout"], "timeout") / 1000 if "--timeout" in opts else None
    began = time.monotonic()
    path = os.path.join(home(), "corvane.json")

    def version():
        try:
            st = os.stat(path)
            return st.st_ino, st.st_mtime_ns
        except FileNotFoundError:
            return None

    seen = version()
    before = matching_props(vm, rest[0])
    while limit is None or time.monotonic() - began < limit:
        time.sleep(0.02)
        now = version()
        if now == seen:
            continue
        seen = now
        after = matching_props(vm, rest[0])
        for key in sorted(before.keys() | after.keys()):
            if before.get(key) == after.get(key):
                continue
            if key in after:
                print(f"Name: {key}, value: {after[key][0]}, flags: {after[key][1]}")
            else:
                print(f"Property {key} was deleted")
            return
        before = after
    print("Time out or interruption while waiting for a notification.", file=sys.stderr)
    if opts.get("--fail-on-timeout"):
        raise SystemExit(2)


def cmd_guestproperty(args):
    if len(args) < 2:
        raise ToolError("CorvManage: error: usage: guestproperty get|set|unset|delete|enumerate|wait <vm> ...")
    action, vm, rest = args[0], args[1], args[2:]
    if action == "wait":
        return wait_for_change(vm, rest)
    with Store() as store:
        _, m = store.machine(vm)
        props = m["props"]
        if action == "get" and len(rest) == 1:
            prop = props.get(rest[0])
            print(f"Value: {prop['value']}" if prop else "No value set!")
        elif action == "set" and len(rest) in (1, 2, 4) and (len(rest) < 4 or rest[2] == "--flags"):
            flags = rest[3] if len(rest) == 4 else ""
            if not set(filter(None, flags.split(","))) <= PROP_FLAGS:
                raise ToolError(f"CorvManage: error: Invalid flags '{flags}'")
            if len(rest) == 1:
                props.pop(rest[0], None)
            else:
                set_prop(m, rest[0], rest[1], flags)
            store.save()
        elif action in ("delete", "unset") and len(rest) == 1:
            props.pop(rest[0], None)
            store.save()
        elif action == "enumerate" and (not rest or rest[0] == "--patterns"):
            form = store.data["settings"].get("enumerate-form", "1")
            for key, p in sorted(props.items()):
                if not match_patterns(key, rest[1:]):
                    continue
                if form == "2":
                    when = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(p["timestamp"] / 1e9))
                    print(f"{key:<40} = '{p['value']}' @ {when}.{p['timestamp'] % 10**9:09d}Z"
                          + (f", {p['flags']}" if p["flags"] else ""))
                else:
                    print(f"Name: {key}, value: {p['value']}, timestamp: {p['timestamp']}, flags: {p['flags']}")
        else:
            raise ToolError(f"CorvManage: error: guestproperty: invalid arguments {rest!r}")


def cmd_getextradata(args):
    if len(args) != 2:
        raise ToolError("CorvManage: error: usage: getextradata global|<vm> <key>|enumerate")
    with Store() as store:
        extra = store.data["extradata"] if args[0] == "global" else store.machine(args[0])[1]["extradata"]
    if args[1] == "enumerate":
        for key, value in sorted(extra.items()):
            print(f"Key: {key}, Value: {value}")
        return
    print(f"Value: {extra[args[1]]}" if args[1] in extra else "No value set!")


def cmd_setextradata(args):
    if len(args) not in (2, 3):
        raise ToolError("CorvManage: error: usage: setextradata global|<vm> <key> [<value>]")
    with Store() as store:
        extra = store.data["extradata"] if args[0] == "global" else store.machine(args[0])[1]["extradata"]
        if len(args) == 3 and args[2] != "":
            extra[args[1]] = args[2]
        else:
            extra.pop(args[1], None)
        store.save()


def natpf(m, rule):
    if rule.startswith("delete "):
        names = [r[0] for r in m["natpf"]]
        if rule[7:] not in names:
            raise ToolError(f"CorvManage: error: Code NS_ERROR_INVALID_ARG: NAT rule '{rule[7:]}' does not exist")
        m["natpf"].pop(names.index(rule[7:]))
        return
    parts = rule.split(",")
    if len(parts) != 6 or parts[1] not in ("tcp", "udp") or not parts[3].isdigit() or not parts[5].isdigit():
        raise ToolError(f"CorvManage: error: Invalid NAT rule '{rule}'")
    for r in m["natpf"]:
        if r[0] == parts[0] or (r[1], r[3]) == (parts[1], parts[3]):
            raise ToolError(f"CorvManage: error: A NAT rule for this host port or name already exists: '{rule}'")
    m["natpf"].append(parts)


def cmd_modifyvm(args):
    if len(args) < 2:
        raise ToolError("CorvManage: error: usage: modifyvm <vm> <settings>")
    with Store() as store:
        name, m = store.machine(args[0])
        refuse_while_running(name, m)
        rest = args[1:]
        onoff = {"on": True, "off": False}
        while rest:
            opt, value = rest[0], rest[1] if len(rest) > 1 else None
            if value is None:
                raise ToolError(f"CorvManage: error: Missing value for '{opt}'")
            if opt == "--natpf1" and value == "delete" and len(rest) > 2:
                value = "delete " + rest[2]
                rest = rest[1:]
            rest = rest[2:]
            if opt == "--cpus":
                m["cpus"] = number(value, "CPU count")
            elif opt == "--memory":
                m["memory"] = number(value, "memory size")
            elif opt == "--nat-localhostreachable1" and value in onoff:
                m["localhostreachable"] = onoff[value]
            elif opt == "--natpf1":
                natpf(m, value)
            elif opt == "--nic1" and value in ("nat", "none", "null"):
                m["nic1"] = value
            elif opt == "--draganddrop" and value in ("disabled", "hosttoguest", "guesttohost", "bidirectional"):
                m["draganddrop"] = value
            elif opt == "--clipboard-mode" and value in ("disabled", "hosttoguest", "guesttohost", "bidirectional"):
                m["clipboard"] = value
            else:
                raise ToolError(f"CorvManage: error: Invalid parameter '{opt}' '{value}'")
        store.save()


def cmd_sharedfolder(args):
    if len(args) < 2 or args[0] not in ("add", "remove"):
        raise ToolError("CorvManage: error: usage: sharedfolder add|remove <vm> --name <name> ...")
    if args[0] == "add":
        opts = options(args[2:], {"--name", "--hostpath", "--auto-mount-point"}, {"--automount", "--readonly"})
        if "--name" not in opts or not opts.get("--hostpath", "").startswith("/"):
            raise ToolError("CorvManage: error: sharedfolder add needs --name and an absolute --hostpath")
    else:
        opts = options(args[2:], {"--name"})
    with Store() as store:
        name, m = store.machine(args[1])
        names = [f["name"] for f in m["sharedfolders"]]
        if args[0] == "add":
            if opts["--name"] in names:
                raise ToolError(f"CorvManage: error: Shared folder named '{opts['--name']}' already exists")
            m["sharedfolders"].append({"name": opts["--name"], "hostpath": opts["--hostpath"],
                                       "automount": "--automount" in opts,
                                       "mountpoint": opts.get("--auto-mount-point", ""),
                                       "readonly": "--readonly" in opts})
        else:
            if opts.get("--name") not in names:
                raise ToolError(f"CorvManage: error: Could not find a shared folder named '{opts.get('--name')}'")
            m["sharedfolders"].pop(names.index(opts["--name"]))
        store.save()


def controller(name, m, ctl):
    for c in m["controllers"]:
        if c["name"] == ctl:
            return c
    raise ToolError(f"CorvManage: error: Could not find a storage controller named '{ctl}'")


def cmd_storagectl(args):
    if len(args) < 3:
        raise ToolError("CorvManage: error: usage: storagectl <vm> --name <name> [--add sata] [--portcount n]")
    opts = options(args[1:], {"--name", "--add", "--portcount", "--controller"})
    with Store() as store:
        name, m = store.machine(args[0])
        refuse_while_running(name, m)
        if "--add" in opts:
            if any(c["name"] == opts["--name"] for c in m["controllers"]):
                raise ToolError(f"CorvManage: error: Storage controller named '{opts['--name']}' already exists")
            m["controllers"].append({"name": opts["--name"], "type": "IntelAhci", "portcount": 1, "attachments": {}})
        c = controller(name, m, opts["--name"])
        if "--portcount" in opts:
            count = number(opts["--portcount"], "port count")
            if not 1 <= count <= 30 or any(int(k.split("-")[0]) >= count for k in c["attachments"]):
                raise ToolError(f"CorvManage: error: Invalid port count {count}")
            c["portcount"] = count
        store.save()


def cmd_storageattach(args):
    if len(args) < 2:
        raise ToolError("CorvManage: error: usage: storageattach <vm> --storagectl <name> --port n --device n ...")
    opts = options(args[1:], {"--storagectl", "--port", "--device", "--type", "--medium", "--mtype"})
    if not {"--storagectl", "--port", "--device", "--medium"} <= opts.keys():
        raise ToolError("CorvManage: error: storageattach needs --storagectl, --port, --device and --medium")
    with Store() as store:
        name, m = store.machine(args[0])
        refuse_while_running(name, m)
        c = controller(name, m, opts["--storagectl"])
        port, device = number(opts["--port"], "port"), number(opts["--device"], "device")
        if port >= c["portcount"] or device != 0:
            raise ToolError(f"CorvManage: error: Port {port} device {device} is out of range for '{c['name']}'")
        slot = f"{port}-{device}"
        if opts["--medium"] == "none":
            if slot not in c["attachments"]:
                raise ToolError(f"CorvManage: error: No storage device attached to device slot {device} "
                                f"on port {port} of controller '{c['name']}'")
            del c["attachments"][slot]
        else:
            path = os.path.abspath(opts["--medium"])
            if not os.path.isfile(path):
                raise ToolError(f"CorvManage: error: Could not find file for the medium '{path}' (VERR_FILE_NOT_FOUND)")
            others = [n for n in store.attached_anywhere(path) if n != name]
            if others and opts.get("--mtype") != "shareable":
                raise ToolError(f"CorvManage: error: Medium '{path}' is already attached to '{others[0]}'")
            medium = register_medium(store, path)
            if "--mtype" in opts:
                medium["type"] = opts["--mtype"]
            c["attachments"][slot] = {"medium": path, "type": opts.get("--type", "hdd")}
        store.save()


def cmd_createmedium(args):
    if not args or args[0] != "disk":
        raise ToolError("CorvManage: error: usage: createmedium disk --filename <path> --size <MiB> [--variant v]")
    opts = options(args[1:], {"--filename", "--size", "--variant", "--format"})
    if "--filename" not in opts or "--size" not in opts:
        raise ToolError("CorvManage: error: createmedium needs --filename and --size")
    path, size = os.path.abspath(opts["--filename"]), number(opts["--size"], "size")
    with Store() as store:
        if os.path.exists(path) or path in store.data["media"]:
            raise ToolError(f"CorvManage: error: Failed to create medium: '{path}' already exists (VERR_ALREADY_EXISTS)")
        try:
            with open(path, "x", encoding="utf-8") as f:
                medium = register_medium(store, path, size_mb=size, variant=opts.get("--variant", "Standard"))
                f.write(disk_header(medium["uuid"], size))
        except OSError as e:
            raise ToolError(f"CorvManage: error: Failed to create medium '{path}': {e.strerror}")
        store.save()
    print(f"0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"
          f"Medium created. UUID: {medium['uuid']}")


def cmd_closemedium(args):
    rest = args[1:] if args[:1] == ["disk"] else args
    if len(rest) not in (1, 2) or rest[1:] not in ([], ["--delete"]):
        raise ToolError("CorvManage: error: usage: closemedium [disk] <path> [--delete]")
    path = os.path.abspath(rest[0])
    with Store() as store:
        users = store.attached_anywhere(path)
        if users:
            raise ToolError(f"CorvManage: error: Cannot close medium '{path}' because it is still attached "
                            f"to the machine '{users[0]}'")
        if path not in store.data["media"] and not os.path.isfile(path):
            raise ToolError(f"CorvManage: error: Could not find file for the medium '{path}' (VERR_FILE_NOT_FOUND)")
        store.data["media"].pop(path, None)
        if "--delete" in rest:
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
        store.save()


def snapshot_config(m):
    keys = ("cpus", "memory", "controllers", "nic1", "localhostreachable", "natpf", "clipboard", "draganddrop",
            "sharedfolders", "extradata")
    return json.loads(json.dumps({k: m[k] for k in keys}))


def normal_disks(store, m):
    return [p for p in attached_media(m) if store.data["media"].get(p, {}).get("type", "normal") != "writethrough"]


def cmd_snapshot(args):
    if len(args) != 3 or args[1] not in ("take", "restore"):
        raise ToolError("CorvManage: error: usage: snapshot <vm> take|restore <name>")
    with Store() as store:
        name, m = store.machine(args[0])
        if args[1] == "take":
            snap = {"name": args[2], "uuid": new_uuid(), "config": snapshot_config(m), "disks": {}}
            folder = os.path.join(m["folder"], "Snapshots", snap["uuid"])
            os.makedirs(folder)
            for i, path in enumerate(normal_disks(store, m)):
                saved = os.path.join(folder, f"{i}-{os.path.basename(path)}")
                copy_file(path, saved)
                snap["disks"][path] = saved
            copy_tree(os.path.join(m["folder"], "guest"), os.path.join(folder, "guest"))
            m["snapshots"].append(snap)
            print(f"0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"
                  f"Snapshot taken. UUID: {snap['uuid']}")
        else:
            refuse_while_running(name, m)
            snap = next((s for s in m["snapshots"] if s["name"] == args[2]), None)
            if snap is None:
                raise ToolError(f"CorvManage: error: Could not find a snapshot named '{args[2]}'")
            m.update(json.loads(json.dumps(snap["config"])))
            for path, saved in snap["disks"].items():
                copy_file(saved, path)
            guest = os.path.join(m["folder"], "guest")
            remove_tree(guest)
            copy_tree(os.path.join(m["folder"], "Snapshots", snap["uuid"], "guest"), guest)
            print(f"Restoring snapshot '{snap['name']}' ({snap['uuid']})\n"
                  f"0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%")
        store.save()


def machine_folder(store, name, basefolder):
    if name in store.machines:
        raise ToolError(f"CorvManage: error: Machine '{name}' already exists")
    folder = os.path.join(os.path.abspath(basefolder) if basefolder else default_machine_folder(), name)
    if os.path.exists(folder):
        raise ToolError(f"CorvManage: error: Machine settings file '{folder}/{name}.corv' already exists")
    os.makedirs(folder)
    return folder


def copy_scenario(src_folder, folder):
    src = os.path.join(src_folder, "scenario.json")
    if os.path.isfile(src):
        copy_file(src, os.path.join(folder, "scenario.json"))


def add_disk(store, m, name, port, content):
    path = os.path.join(m["folder"], f"{name}-disk{port + 1}.vdi")
    with open(path, "wb") as f:
        f.write(content)
    medium = register_medium(store, path)
    medium["type"] = "normal"
    m["controllers"][0]["attachments"][f"{port}-0"] = {"medium": path, "type": "hdd"}
    m["controllers"][0]["portcount"] = max(m["controllers"][0]["portcount"], port + 1)


def cmd_clonevm(args):
    if not args:
        raise ToolError("CorvManage: error: usage: clonevm <vm> --name <name> --register [--mode machine]")
    opts = options(args[1:], {"--name", "--mode", "--basefolder"}, {"--register"})
    if "--name" not in opts or opts.get("--mode", "machine") not in ("machine", "all"):
        raise ToolError("CorvManage: error: clonevm needs --name")
    with Store() as store:
        src_name, src = store.machine(args[0])
        name = opts["--name"]
        folder = machine_folder(store, name, opts.get("--basefolder"))
        m = new_machine(new_uuid(), folder)
        m.update(snapshot_config(src))
        m["ostype"] = src["ostype"]
        m["props"] = {k: p for k, p in src["props"].items() if "TRANSIENT" not in p["flags"]}
        for c in m["controllers"]:
            c["attachments"] = {}
        disks = 0
        for c_src, c in zip(src["controllers"], m["controllers"]):
            for slot, a in sorted(c_src["attachments"].items()):
                disks += 1
                target = os.path.join(folder, f"{name}-disk{disks}.vdi")
                copy_file(a["medium"], target)
                register_medium(store, target)
                c["attachments"][slot] = {"medium": target, "type": a["type"]}
        copy_tree(os.path.join(src["folder"], "guest"), os.path.join(folder, "guest"))
        copy_scenario(src["folder"], folder)
        write_settings_file(name, m)
        if "--register" in opts:
            store.machines[name] = m
        log(m, f"cloned from {src_name}")
        store.save()
    print("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"
          f'Machine has been successfully cloned as "{name}"')


def cmd_import(args):
    if not args:
        raise ToolError("CorvManage: error: usage: import <file> --vsys 0 --vmname <name> ...")
    opts = options(args[1:], {"--vsys", "--vmname", "--cpus", "--memory", "--basefolder"})
    if opts.get("--vsys") != "0" or "--vmname" not in opts:
        raise ToolError("CorvManage: error: import needs --vsys 0 and --vmname")
    import tarfile
    try:
        with tarfile.open(args[0]) as image:
            descriptor = json.load(image.extractfile("descriptor.json"))
            members = {name: image.extractfile(name).read()
                       for name in descriptor.get("disks", []) + ["scenario.json"]
                       if name in image.getnames()}
    except (OSError, KeyError, ValueError, tarfile.TarError) as e:
        raise ToolError(f"CorvManage: error: Appliance read failed: {args[0]}: {e}")
    with Store() as store:
        name = opts["--vmname"]
        folder = machine_folder(store, name, opts.get("--basefolder"))
        m = new_machine(new_uuid(), folder, number(opts.get("--cpus", str(descriptor.get("cpus", 2))), "CPU count"),
                        number(opts.get("--memory", str(descriptor.get("memory", 4096))), "memory size"))
        m["ostype"] = descriptor.get("ostype", m["ostype"])
        for port, disk in enumerate(d for d in descriptor.get("disks", []) if d in members):
            add_disk(store, m, name, port, members[disk])
        if "scenario.json" in members:
            with open(os.path.join(folder, "scenario.json"), "wb") as f:
                f.write(members["scenario.json"])
        write_settings_file(name, m)
        store.machines[name] = m
        log(m, f"imported from {args[0]}")
        store.save()
    print("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\nSuccessfully imported the appliance.")


def cmd_unregistervm(args):
    if len(args) not in (1, 2) or args[1:] not in ([], ["--delete"]):
        raise ToolError("CorvManage: error: usage: unregistervm <vm> [--delete]")
    with Store() as store:
        name, m = store.machine(args[0])
        if m["state"] in ("running", "paused") or "runtime" in m:
            raise ToolError(f"CorvManage: error: Cannot unregister the machine '{name}' while it is locked")
        del store.machines[name]
        if "--delete" in args:
            for path in set(attached_media(m)):
                if not store.attached_anywhere(path):
                    store.data["media"].pop(path, None)
                    try:
                        os.remove(path)
                    except FileNotFoundError:
                        pass
            remove_tree(m["folder"])
        store.save()


# ---- test set-up ----

def sim_addvm(args):
    name = args[0]
    with Store() as store:
        folder = machine_folder(store, name, None)
        m = new_machine(new_uuid(), folder)
        add_disk(store, m, name, 0, b"CORVDISK system\n")
        if "--running" in args:
            set_state(m, "running")
        store.machines[name] = m
        write_settings_file(name, m)
        log(m, "machine registered")
        if "--log" in args:
            log(m, args[args.index("--log") + 1])
        store.save()


def sim_setstate(args):
    if len(args) != 2 or args[1] not in STATES:
        raise ToolError("usage: CorvManage _sim setstate NAME " + "|".join(STATES))
    with Store() as store:
        _, m = store.machine(args[0])
        if "runtime" in m:
            raise ToolError("_sim setstate: the machine has a VM process")
        set_state(m, args[1])
        store.save()


def sim_set(args):
    if len(args) != 2 or args[0] != "enumerate-form" or args[1] not in ("1", "2"):
        raise ToolError("usage: CorvManage _sim set enumerate-form 1|2")
    with Store() as store:
        store.data["settings"][args[0]] = args[1]
        store.save()


def sim_mkimage(args):
    opts = options(args[1:], {"--scenario"}) if args else None
    if not args:
        raise ToolError("usage: CorvManage _sim mkimage FILE [--scenario JSONFILE]")
    import io
    import tarfile

    def add(tar, name, data):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))

    with tarfile.open(args[0], "w") as tar:
        add(tar, "descriptor.json", json.dumps({"cpus": 2, "memory": 4096, "ostype": "Linux_arm64",
                                                "disks": ["disk1.vdi"]}).encode())
        add(tar, "disk1.vdi", b"CORVDISK image\n")
        if "--scenario" in opts:
            with open(opts["--scenario"], "rb") as f:
                add(tar, "scenario.json", f.read())


def sim_shutdown_all(args):
    with Store() as store:
        names = [name for name, m in store.machines.items() if "runtime" in m]
    for name in names:
        stop_vm(name)


SIM_COMMANDS = {"addvm": sim_addvm, "setstate": sim_setstate, "set": sim_set, "mkimage": sim_mkimage,
                "shutdown-all": sim_shutdown_all}


def cmd_sim(args):
    if not args or args[0] not in SIM_COMMANDS or (args[0] == "addvm" and len(args) < 2):
        raise ToolError("usage: CorvManage _sim addvm|setstate|set|mkimage|shutdown-all ...")
    SIM_COMMANDS[args[0]](args[1:])


# ---- faults ----

def matches(pattern, args):
    return len(args) >= len(pattern) and all(p in ("*", a) for p, a in zip(pattern, args))


def apply_fault(args):
    """Applies the first matching fault rule; returns normally when none matches."""
    path = os.path.join(home(), "faults.json")
    if not os.path.exists(path):
        return
    with open(os.path.join(home(), ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path, encoding="utf-8") as f:
            rules = json.load(f)
        rule = next((r for r in rules if matches(r.get("args", []), args)), None)
        if rule is None:
            return
        if "times" in rule:
            rule["times"] -= 1
            if rule["times"] <= 0:
                rules.remove(rule)
            write_atomic(path, json.dumps(rules, indent=1))
    if rule.get("hang"):
        while True:
            time.sleep(3600)
    if "delay" in rule:
        time.sleep(rule["delay"] * float(os.environ.get("VELTO_TEST_TIME_SCALE") or 1))
        if "exit" not in rule:
            return
    sys.stdout.buffer.write(rule.get("stdout", "").encode("utf-8", "surrogateescape"))
    sys.stderr.buffer.write(rule.get("stderr", "").encode("utf-8", "surrogateescape"))
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(rule.get("exit", 1))


COMMANDS = {
    "--version": cmd_version, "-v": cmd_version, "list": cmd_list, "showvminfo": cmd_showvminfo,
    "startvm": cmd_startvm, "controlvm": cmd_controlvm, "discardstate": cmd_discardstate,
    "guestproperty": cmd_guestproperty, "getextradata": cmd_getextradata, "setextradata": cmd_setextradata,
    "modifyvm": cmd_modifyvm, "sharedfolder": cmd_sharedfolder, "storagectl": cmd_storagectl,
    "storageattach": cmd_storageattach, "createmedium": cmd_createmedium, "closemedium": cmd_closemedium,
    "snapshot": cmd_snapshot, "clonevm": cmd_clonevm, "import": cmd_import, "unregistervm": cmd_unregistervm,
    "_sim": cmd_sim,
}


def main(argv):
    try:
        with open(os.path.join(home(), "calls.log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(argv) + "\n")
        apply_fault(argv)
        if not argv or argv[0] not in COMMANDS:
            raise ToolError(f"CorvManage: error: unknown command {argv[:1]!r}")
        COMMANDS[argv[0]](argv[1:])
        return 0
    except ToolError as e:
        print(e, file=sys.stderr)
        return e.status

