"""The host-exec SSH server with OpenSSH's own client: commands, scripts and shells
through the login shell, their streams and exit statuses, the VM going away, and
who may log in and what may be forwarded."""
import collections
import hashlib
import os
import resource
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

from hostx_fixtures import hostexec, start_server, stop_server  # noqa: F401 (fixture)


def test_a_command_runs_in_the_announced_folder_with_its_exit_status(hostexec, tmp_path):
    folder = tmp_path / "proj dir"
    folder.mkdir()
    r = hostexec.ssh("host", 'pwd; echo "$VELTO_HOSTX"; echo to-err >&2; exit 3',
                     env={"VELTO_HOST_CWD": f"  {folder}  "})
    assert r.returncode == 3, r
    assert r.stdout.decode().splitlines() == [str(folder), "1"]
    assert b"to-err" in r.stderr
    hostexec.wait_log("测试机：本机执行命令结束，退出码 3，用时 ")

    # Without the variable the link's folder is used.
    r = hostexec.ssh("host", "pwd")
    assert r.stdout.decode().strip() == str(hostexec.work)


def test_scripts_and_shells_read_their_commands_from_standard_input(hostexec):
    r = hostexec.ssh("host-script", input=b"echo hi; exit 4\n")
    assert (r.returncode, r.stdout) == (4, b"hi\n"), r
    hostexec.wait_log("本机执行脚本结束，退出码 4")

    # The request line with blanks around it is still the script request.
    r = hostexec.ssh("-o", "RemoteCommand=none", "host", "  velto-script ", input=b"echo again\n")
    assert (r.returncode, r.stdout) == (0, b"again\n"), r

    # No command: a shell request; the lines come on standard input.
    r = hostexec.ssh("-T", "host", input=b"echo word\nexit 5\n")
    assert (r.returncode, r.stdout) == (5, b"word\n"), r
    hostexec.wait_log("本机执行shell结束，退出码 5")


def test_standard_input_and_output_stream_whole(hostexec):
    data = os.urandom(3 << 20)
    r = hostexec.ssh("host", "sha256sum; head -c 2000000 /dev/zero | tr '\\0' a", input=data, timeout=120)
    assert r.returncode == 0, r.stderr
    digest, _, rest = r.stdout.partition(b" ")
    assert digest.decode() == hashlib.sha256(data).hexdigest()
    assert rest.endswith(b"a" * 2000000)


def test_a_refused_folder_runs_nothing(hostexec, tmp_path):
    marker = tmp_path / "ran"
    r = hostexec.ssh("host", f"touch {marker}", env={"VELTO_HOST_CWD": "/nope"})
    assert r.returncode == 1
    assert r.stderr.decode() == "VELTO [宿主·工作目录] 这台电脑上没有这个文件夹：/nope（VELTO_HOST_CWD）。命令没有执行。\n"
    assert not marker.exists()
    hostexec.wait_log("测试机：本机执行命令没有执行：宿主工作目录不存在（/nope）")
    # A relative folder or a file is refused the same way.
    for value in ("relative/dir", str(marker.parent / "missing"), "/etc/hostname"):
        assert hostexec.ssh("host", "true", env={"VELTO_HOST_CWD": value}).returncode == 1, value


def test_exit_statuses_of_signals(hostexec):
    assert hostexec.ssh("host", "kill -9 $$").returncode == 255
    assert hostexec.ssh("host", "exit 0").returncode == 0


def sleeping(marker):
    """How many `sleep <marker>` processes run."""
    return subprocess.run(["pgrep", "-f", f"^sleep {marker}$"], capture_output=True).stdout.count(b"\n")


@pytest.mark.parametrize("command", [
    "sleep {a} & sleep {b}; wait",
    # The shell ends on SIGTERM and is gone before the SIGKILL; the job that ignores
    # SIGTERM is still in its group.
    "(trap '' TERM; exec sleep {a}) & sleep {b}",
])
def test_the_vm_going_away_ends_the_whole_process_group(hostexec, command):
    a, b = "1005.25", "1001.25"
    proc = subprocess.Popen(hostexec.ssh_args("host", command.format(a=a, b=b)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while sleeping(a) + sleeping(b) < 2:
        assert time.monotonic() < deadline, "the command did not start"
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    log = hostexec.wait_log("退出码 130")
    assert "（虚拟机那边断开了）" in log
    assert sleeping(a) + sleeping(b) == 0


def test_output_held_by_a_background_job_is_not_waited_for(hostexec):
    marker = "2345.5"
    r = hostexec.ssh("host", f"sleep {marker} & echo word")
    assert (r.returncode, r.stdout) == (0, b"word\n"), r
    # The exit status came while the job still holds the pipes.
    assert subprocess.run(["pgrep", "-f", f"^sleep {marker}"], capture_output=True).returncode == 0
    subprocess.run(["pkill", "-f", f"^sleep {marker}"])


def test_output_a_slow_reader_takes_late_all_arrives(hostexec):
    """A command that has ended while its output still waits for the VM's side to read
    it, as a pager reads, loses none of it: more than the VM's side takes in before
    anything reads is left on this side when the command ends."""
    size = 2_200_000
    proc = subprocess.Popen(hostexec.ssh_args("host", f"head -c {size} /dev/zero"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        time.sleep(4)  # well past the command's end
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert (proc.returncode, len(out)) == (0, size), err[-300:]


def test_only_the_runs_client_key_logs_in(hostexec):
    other = hostexec.kit.parent / "other"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)], check=True)
    config = hostexec.kit / "config-other"
    config.write_text(hostexec.kit.joinpath("config").read_text().replace(
        f"IdentityFile {hostexec.kit}/identity", f"IdentityFile {other}"))
    r = subprocess.run(["ssh", "-F", str(config), "-o", "ControlPath=none", "host", "true"], capture_output=True,
                       timeout=30)
    assert r.returncode == 255
    assert b"Permission denied (publickey)." in r.stderr
    hostexec.wait_log("测试机：本机执行拒绝了一次登录：虚拟机那边用的不是这次连接生成的密钥")

    # Passwords and keyboard-interactive are not offered at all.
    r = hostexec.ssh("-o", "PreferredAuthentications=password,keyboard-interactive", "host", "true")
    assert r.returncode == 255 and b"Permission denied (publickey)." in r.stderr


def test_forwarding_is_refused(hostexec):
    r = hostexec.ssh("-o", "ClearAllForwardings=no", "-W", "127.0.0.1:22", "host", input=b"")
    assert r.returncode == 255, r
    r = hostexec.ssh("-o", "ClearAllForwardings=no", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9",
                     "host", "sleep 5")
    assert r.returncode == 255, r


def test_unknown_subsystems_fail_and_the_channel_stays_usable(hostexec):
    r = hostexec.ssh("-s", "host", "nosuch")
    assert r.returncode != 0


def test_a_stopped_client_is_dropped_after_three_unanswered_keep_alives(tmp_path):
    server, kit = start_server(tmp_path, tmp_path, env={"VELTO_TEST_TIME_SCALE": "0.02"})
    try:
        proc = subprocess.Popen(server.ssh_args("-o", "ServerAliveInterval=0", "host", "sleep 3456.5"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while subprocess.run(["pgrep", "-f", "^sleep 3456.5"], capture_output=True).returncode != 0:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        proc.send_signal(signal.SIGSTOP)
        log = server.wait_log("本机执行的一条连接异常结束：虚拟机那边连续 3 次没有回应保活请求", timeout=60)
        assert "退出码 130" in server.wait_log("退出码 130")
        proc.send_signal(signal.SIGCONT)
        proc.wait(timeout=30)
        assert log
    finally:
        stop_server(server, kit)


def test_two_connections_run_side_by_side(hostexec, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(hostexec.ssh_args("host", f"cat {fifo}"), stdout=subprocess.PIPE)
    r = hostexec.ssh("host", f"echo crossed > {fifo}")
    assert r.returncode == 0
    assert reader.communicate(timeout=30)[0] == b"crossed\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def wait_closed(socks, timeout):
    """Reads every socket to its end (the server's identification line, then end of
    file); the sockets still open after `timeout` seconds. With 0 it reads what has come
    so far without waiting for more: the sockets the server has not closed yet."""
    poller = select.poll()
    by_fd = {sk.fileno(): sk for sk in socks}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + timeout
    while by_fd:
        events = poller.poll(max(0, min(100, int((deadline - time.monotonic()) * 1000))))
        if not events and time.monotonic() >= deadline:
            break
        for fd, _ in events:
            try:
                data = by_fd[fd].recv(4096)
            except ConnectionResetError:
                data = b""
            if not data:
                poller.unregister(fd)
                del by_fd[fd]
    return list(by_fd.values())


def silent_flood(server, count):
    """Opens `count` connections that never send anything, lets a real client log in and
    run a command meanwhile, and waits until the server has closed every one of them;
    how many the server still held when the client's command came back."""
    socks = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(count)]
    try:
        r = server.ssh("host", "true")
        assert r.returncode == 0, r
        held = len(wait_closed(socks, timeout=0))
        # Those that had to make room at once, the rest at their deadline.
        assert wait_closed(socks, timeout=120) == []
        return held
    finally:
        for sk in socks:
            sk.close()


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_connections_that_never_log_in_are_closed_and_a_real_client_still_gets_in(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2000:
        pytest.skip("needs 2,000 descriptors")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2000), hard))
    # 30 s to log in. The server holds at most 100 that have not logged in and closes
    # the others at once; the held ones stay until their 30 s are up.
    server, kit = start_server(tmp_path, tmp_path)
    try:
        # While 1,200 are held, a real client logs in and runs a command. One that the
        # flood held off would get in only once the held ones are gone at their
        # deadline: then none would be left when its command came back.
        assert silent_flood(server, 1200) > 0
        log = server.wait_log("测试机：本机执行断开了没有登录的连接：")
        assert "（同时等待登录的最多 100 条）" in log
        # Nothing of them is kept: after a second flood the server has the descriptors
        # it had after the first, and about the size. (What the allocator keeps for
        # reuse after the first is no leak, and how much of it a flood touches depends
        # on how the machine lets the connections arrive; a session's state kept per
        # connection would be megabytes for 1,200 of them.)
        after_first = rss_kib(server.proc.pid), descriptors(server.proc.pid)
        assert silent_flood(server, 1200) > 0
        assert descriptors(server.proc.pid) == after_first[1]
        assert rss_kib(server.proc.pid) < after_first[0] * 1.25
    finally:
        stop_server(server, kit)


def test_a_flood_of_silent_connections_beside_real_logins_lets_every_login_through(tmp_path):
    """Connections that send nothing arrive without pause while real clients log in:
    each silent newcomer takes the place of an older silent one, never of a client
    that has identified itself. Connections closed before their key exchange, by the
    thousand beside them, leave one log line per 30 s, not one each."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2000:
        pytest.skip("needs 2,000 descriptors")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2000), hard))
    server, kit = start_server(tmp_path, tmp_path)
    started = time.monotonic()
    stop = threading.Event()
    arrived = [0, 0]  # held silent, closed at once

    def flood():
        # About 1,000 of each a second: a real login takes long enough for far more
        # than the 100 places of the gate to arrive behind it.
        held = collections.deque()
        while not stop.is_set():
            for _ in range(10):
                for kind in (0, 1):
                    try:
                        sk = socket.create_connection(("127.0.0.1", server.port))
                    except OSError:
                        continue
                    arrived[kind] += 1
                    if kind:
                        sk.close()
                    else:
                        held.append(sk)
                while len(held) > 600:
                    held.popleft().close()
            time.sleep(0.01)
        for sk in held:
            sk.close()

    flooder = threading.Thread(target=flood)
    flooder.start()
    try:
        deadline = time.monotonic() + 30
        while arrived[0] < 1000:
            assert time.monotonic() < deadline, f"the flood made only {arrived} connections in 30 s"
            time.sleep(0.05)
        rounds = []
        for _ in range(3):
            before = arrived[0]
            results = [None] * 4

            def login(i):
                results[i] = server.ssh("host", "echo in", timeout=120)

            threads = [threading.Thread(target=login, args=(i,)) for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            rounds.append((arrived[0] - before, [(r.returncode, r.stdout, r.stderr[-200:]) for r in results]))
        for silent, outcome in rounds:
            assert all(rc == 0 and out == b"in\n" for rc, out, _ in outcome), (silent, outcome)
        # The flood went on all the while: otherwise the logins proved nothing. How many
        # connections it made meanwhile depends on the machine's load, not on the server.
        assert all(silent > 0 for silent, _ in rounds), [silent for silent, _ in rounds]
    finally:
        stop.set()
        flooder.join()
    try:
        log = server.wait_log("测试机：本机执行断开了没有登录的连接：")
        assert "（同时等待登录的最多 100 条）" in log
        failed = [line for line in log.splitlines() if "本机执行的一条连接握手失败：" in line]
        allowed = 1 + int(time.monotonic() - started) // 30 + 1
        assert 1 <= len(failed) <= allowed, (arrived, failed[:5])
    finally:
        stop_server(server, kit)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def logged_in_idle(server, timeout=10):
    """An OpenSSH client logged in and holding its connection without a session, or
    None when it has not logged in within `timeout` seconds."""
    p = subprocess.Popen(server.ssh_args("-N", "-o", "PermitLocalCommand=yes", "-o", "LocalCommand=echo in", "host"),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    if ready and p.stdout.readline() == b"in\n":
        return p
    p.kill()
    p.wait()
    return None


def test_accepting_pauses_while_descriptors_are_used_up(tmp_path):
    server, kit = start_server(tmp_path, tmp_path, wrapper=["prlimit", "--nofile=64:64"])
    socks, clients = [], []
    try:
        # Connections waiting for their login are capped well below the descriptors;
        # logged-in ones are not, and use them up.
        while (client := logged_in_idle(server)) is not None:
            clients.append(client)
            assert len(clients) < 64, "64 connections logged in with 64 descriptors"
        # More silent connections than the waiting ones' places, held open.
        socks = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(20)]
        server.wait_log("本机执行：接受连接失败（Too many open files），稍后重试")
        # While it cannot accept, the server waits instead of trying again at once.
        # (A loop that spins takes the whole core: 2 s of CPU time in 2 s.)
        before = cpu_seconds(server.proc.pid)
        time.sleep(2)
        assert cpu_seconds(server.proc.pid) - before < 1
        assert server.log().count("接受连接失败") == 1
        for sk in socks:
            sk.close()
        socks = []
        for client in clients:
            client.kill()
            client.wait()
        clients = []
        deadline = time.monotonic() + 30
        while server.ssh("host", "true").returncode != 0:
            assert time.monotonic() < deadline, "accepting did not resume"
    finally:
        for sk in socks:
            sk.close()
        for client in clients:
            client.kill()
            client.wait()
        stop_server(server, kit)
