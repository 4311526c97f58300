"""What the stand-in VM's processes share: the scenario, the test clock, ending processes.

scenario.json in the machine folder says how the guest behaves (all keys optional):

  boot_delay       seconds from power-on until the guest's services (sshd, agent) run; 0
  agent            "ready", "waiting" or "never": what /velto/status/agent becomes; "ready"
  caps             text for /velto/status/caps (written only when given)
  identity         {key: value} written as /velto/status/<key> at boot, e.g. hostname,
                   image_version
  sso_auto, sso_gate   "1" writes /velto/status/sso_auto or sso_gate
  data_disk        "auto" (default: "mounted" when a disk is in the data slot, else no
                   answer), "mounted", "none", or "never" (no answer)
  data_disk_delay  seconds from boot until that answer; 0
  pickup           seconds from /velto/net/ready = "1" until the agent takes the
                   configuration, or "never"; 0
  ignore_shutdown  true: neither /velto/ctl/shutdown nor the ACPI power button stops it
  hosts            lines added to the guest's /etc/hosts
  ca_pem           a certificate added to the guest's trusted bundle
  sudo             false: vmuser may not run /usr/local/bin/apt as root without a
                   password, as the image otherwise lets it; true
  usr_local_bin    {name: text}: executable files in the guest's own /usr/local/bin (an
                   overlay of the host's, holding the stand-in package manager sim/vm/apt
                   as "apt" unless this names one)
  private_tmp      true: a /tmp of the guest's own (X displays keep their locks and
                   sockets there, so two VMs' display servers do not meet); otherwise the
                   guest shares the host's /tmp, where tests leave what it reads
  keep_tmp         [pattern]: folders of the host's /tmp that the guest still sees at
                   their paths with private_tmp (shell patterns, matched at each boot)

Delays are multiplied by VELTO_TEST_TIME_SCALE, as the client's own waits are.
"""

import json
import os
import signal


def load(folder):
    try:
        with open(os.path.join(folder, "scenario.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def scaled(seconds):
    try:
        factor = float(os.environ.get("VELTO_TEST_TIME_SCALE") or 1)
    except ValueError:
        factor = 1
    return seconds * factor


def kill_tree(pid):
    """SIGKILL to a process and everything below it (the reduced mode has no PID namespace)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    todo = [pid]
    while todo:
        p = todo.pop()
        todo += children.get(p, [])
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
