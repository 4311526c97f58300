"""The host SFTP server: OpenSSH's sftp and scp and sshfs against it, and a small
raw SFTP client for the replies that those programs hide (handles, open flags,
status codes, malformed packets)."""
import errno
import hashlib
import os
import select
import socket
import stat
import struct
import subprocess
import threading
import time

import pytest

from hostx_fixtures import hostexec, start_server, stop_server  # noqa: F401 (fixture)

OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT, OPENDIR, READDIR = 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
REMOVE, MKDIR, RMDIR, REALPATH, STAT, RENAME, READLINK, SYMLINK, EXTENDED = 13, 14, 15, 16, 17, 18, 19, 20, 200
EXTENDED_REPLY = 201
R, W, APPEND, CREAT, TRUNC, EXCL = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
TOO_MANY = (4, "too many open handles")


def s(b):
    b = b.encode() if isinstance(b, str) else b
    return struct.pack(">I", len(b)) + b


def unpack_strings(body):
    out = []
    while body:
        n = struct.unpack(">I", body[:4])[0]
        out.append(body[4:4 + n].decode())
        body = body[4 + n:]
    return out


class Raw:
    """One SFTP session over `ssh -s host sftp` (or over `argv`, run in `cwd`), one request at a time."""

    def __init__(self, server, argv=None, cwd=None):
        self.p = subprocess.Popen(argv or server.ssh_args("-s", "host", "sftp"), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, cwd=cwd)
        self.next_id = 1
        self.send_raw(struct.pack(">IBI", 5, 1, 3))
        kind, body = self.recv()
        assert kind == 2 and body[:4] == struct.pack(">I", 3), (kind, body)
        pairs = unpack_strings(body[4:])
        self.extensions = dict(zip(pairs[::2], pairs[1::2]))

    def send_raw(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def read_exact(self, n, timeout=30):
        """`n` bytes of the reply stream; fails when they have not come within `timeout` seconds."""
        out = b""
        fd = self.p.stdout.fileno()
        deadline = time.monotonic() + timeout
        while len(out) < n:
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
            assert ready, f"no answer within {timeout} s"
            chunk = os.read(fd, n - len(out))
            assert chunk, "connection ended"
            out += chunk
        return out

    def recv(self):
        n, kind = struct.unpack(">IB", self.read_exact(5))
        return kind, self.read_exact(n - 1)

    def call_many(self, kind, payloads):
        """Sends all the requests while the replies are read; the replies in order, as (kind, body)."""
        first = self.next_id
        self.next_id += len(payloads)
        data = b"".join(struct.pack(">IBI", 5 + len(p), kind, first + i) + p for i, p in enumerate(payloads))
        writer = threading.Thread(target=self.send_raw, args=(data,))
        writer.start()
        replies = []
        for i in range(len(payloads)):
            rkind, body = self.recv()
            assert struct.unpack(">I", body[:4])[0] == first + i
            replies.append((rkind, body[4:]))
        writer.join()
        return replies

    def call(self, kind, payload=b""):
        rid = self.next_id
        self.next_id += 1
        body = struct.pack(">BI", kind, rid) + payload
        self.send_raw(struct.pack(">I", len(body)) + body)
        rkind, rbody = self.recv()
        assert struct.unpack(">I", rbody[:4])[0] == rid
        return rkind, rbody[4:]

    def status(self, kind, payload=b""):
        rkind, body = self.call(kind, payload)
        assert rkind == 101, (rkind, body)
        code = struct.unpack(">I", body[:4])[0]
        n = struct.unpack(">I", body[4:8])[0]
        msg = body[8:8 + n].decode()
        lang_n = struct.unpack(">I", body[8 + n:12 + n])[0]
        assert body[12 + n:12 + n + lang_n] == b"en-US"
        return code, msg

    def handle(self, kind, payload):
        rkind, body = self.call(kind, payload)
        assert rkind == 102, (rkind, body)
        return body[4:].decode()

    def open(self, path, flags, perm=None):
        attrs = struct.pack(">II", 4, perm) if perm is not None else struct.pack(">I", 0)
        return self.call(OPEN, s(path) + struct.pack(">I", flags) + attrs)

    def names(self, kind, payload):
        rkind, body = self.call(kind, payload)
        if rkind == 101:
            return struct.unpack(">I", body[:4])[0]
        assert rkind == 104
        count = struct.unpack(">I", body[:4])[0]
        pos, out = 4, []
        for _ in range(count):
            n = struct.unpack(">I", body[pos:pos + 4])[0]
            name = body[pos + 4:pos + 4 + n].decode()
            pos += 4 + n
            n = struct.unpack(">I", body[pos:pos + 4])[0]
            long_name = body[pos + 4:pos + 4 + n].decode()
            pos += 4 + n
            flags = struct.unpack(">I", body[pos:pos + 4])[0]
            pos += 4
            attrs = {}
            if flags & 1:
                attrs["size"] = struct.unpack(">Q", body[pos:pos + 8])[0]
                pos += 8
            if flags & 2:
                attrs["uid"], attrs["gid"] = struct.unpack(">II", body[pos:pos + 8])
                pos += 8
            if flags & 4:
                attrs["perm"] = struct.unpack(">I", body[pos:pos + 4])[0]
                pos += 4
            if flags & 8:
                attrs["atime"], attrs["mtime"] = struct.unpack(">II", body[pos:pos + 8])
                pos += 8
            out.append((name, long_name, attrs))
        return out

    def numbers(self, kind, payload):
        """The 64-bit numbers of an extended reply, or the status code."""
        rkind, body = self.call(kind, payload)
        if rkind == 101:
            return struct.unpack(">I", body[:4])[0]
        assert rkind == EXTENDED_REPLY, (rkind, body)
        return list(struct.unpack(f">{len(body) // 8}Q", body))

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


@pytest.fixture
def raw(hostexec):
    r = Raw(hostexec)
    yield r
    r.close()


def test_handles_count_up_and_are_never_reused(hostexec, raw):
    (hostexec.work / "f").write_text("x")
    assert raw.handle(OPEN, s("f") + struct.pack(">II", R, 0)) == "h1"
    assert raw.handle(OPENDIR, s(".")) == "h2"
    assert raw.status(CLOSE, s("h1")) == (0, "Ok")
    assert raw.handle(OPEN, s("f") + struct.pack(">II", R, 0)) == "h3"
    # Unknown handles and handles of the other kind fail without a log line.
    for kind, payload in ((READ, s("h1") + struct.pack(">QI", 0, 10)), (READDIR, s("h3")), (FSTAT, s("h2")),
                          (WRITE, s("nope") + struct.pack(">Q", 0) + s("x")), (READDIR, s("h9"))):
        assert raw.status(kind, payload) == (4, "Failure")
    assert raw.status(CLOSE, s("never-issued")) == (2, "No such file")
    assert "宿主上的文件操作失败" not in hostexec.log()


def status_of(body):
    code, n = struct.unpack(">II", body[:8])
    return code, body[8:8 + n].decode()


def test_a_session_holds_at_most_256_handles_and_host_commands_still_run(hostexec, raw):
    (hostexec.work / "f").write_text("x")
    replies = raw.call_many(OPEN, [s("f") + struct.pack(">II", R, 0)] * 10000)
    assert [k for k, _ in replies[:256]] == [102] * 256
    assert {status_of(body) for _, body in replies[256:]} == {TOO_MANY}
    r = hostexec.ssh("host", "echo fine")
    assert (r.returncode, r.stdout) == (0, b"fine\n"), r
    # Folders count too, and a closed handle makes room for one more.
    assert raw.status(OPENDIR, s(".")) == TOO_MANY
    assert raw.status(CLOSE, s("h1")) == (0, "Ok")
    assert raw.handle(OPENDIR, s(".")) == "h257"
    assert raw.status(OPEN, s("f") + struct.pack(">II", R, 0)) == TOO_MANY


def test_all_sessions_together_keep_to_a_quarter_of_the_descriptors(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "f").write_text("x")
    # With 1,200 descriptors the sessions of the process may hold 300 handles together.
    server, kit = start_server(tmp_path, work, wrapper=["prlimit", "--nofile=1200:1200"])
    try:
        a, b = Raw(server), Raw(server)
        opened = [k for k, _ in a.call_many(OPEN, [s("f") + struct.pack(">II", R, 0)] * 256)]
        assert opened == [102] * 256
        replies = b.call_many(OPEN, [s("f") + struct.pack(">II", R, 0)] * 100)
        assert [k for k, _ in replies[:44]] == [102] * 44
        assert {status_of(body) for _, body in replies[44:]} == {TOO_MANY}
        r = server.ssh("host", "echo fine")
        assert (r.returncode, r.stdout) == (0, b"fine\n"), r
        # The handles of a session that ends go back to the others.
        a.close()
        assert b.handle(OPEN, s("f") + struct.pack(">II", R, 0)).startswith("h")
        b.close()
    finally:
        stop_server(server, kit)


def test_fifos_and_devices_are_refused_without_waiting(hostexec):
    w = hostexec.work
    os.mkfifo(w / "fifo")
    # More sessions than the blocking pool has threads: none of them is held up.
    sessions = [Raw(hostexec) for _ in range(16)]
    for r in sessions:
        assert r.status(OPEN, s("fifo") + struct.pack(">II", R, 0)) == (4, "not a regular file or folder")
    first = sessions[0]
    assert first.status(OPEN, s("fifo") + struct.pack(">II", R | W, 0)) == (4, "not a regular file or folder")
    assert first.status(OPEN, s("fifo") + struct.pack(">II", W, 0))[0] == 4  # no reader: refused by the system
    assert first.status(OPEN, s("/dev/zero") + struct.pack(">II", R, 0)) == (4, "not a regular file or folder")
    assert first.status(SETSTAT, s("fifo") + struct.pack(">IQ", 1, 0))[0] == 4
    assert first.status(OPENDIR, s("fifo")) == (4, "not a directory")
    fresh = Raw(hostexec)
    assert fresh.call(STAT, s("."))[0] == 105
    # A folder can still be opened as a file, as before.
    assert fresh.handle(OPEN, s(".") + struct.pack(">II", R, 0)).startswith("h")
    for r in sessions + [fresh]:
        r.close()


def test_open_flags(hostexec, raw):
    work = hostexec.work
    (work / "exists").write_text("old content")
    cases = [
        ("missing", W, 2),                      # write without CREAT: not found
        ("exists", CREAT | EXCL | W, 4),        # exclusive creation of an existing file
        ("exists", CREAT | EXCL | TRUNC, 4),    # ... found to exist before TRUNC is looked at
        ("exists", R | TRUNC, 4),               # truncate without write: refused, nothing emptied
        ("exists", W | TRUNC | APPEND, 4),      # truncate and append together
        ("exists", R, 0),
        ("created", W | CREAT, 0),
        ("new-rc", R | CREAT, 0),               # created for reading, as open(O_CREAT|O_RDONLY) does
        ("new-x", CREAT | EXCL, 0),
    ]
    for name, flags, code in cases:
        kind, body = raw.open(name, flags, 0o600)
        got = 0 if kind == 102 else struct.unpack(">I", body[:4])[0]
        assert got == code, (name, flags, body)
    assert (work / "exists").read_text() == "old content"
    for name in ("created", "new-rc", "new-x"):
        assert stat.S_IMODE((work / name).stat().st_mode) == 0o600, name
    # TRUNC empties, APPEND writes at the end whatever the offset says.
    h = raw.handle(OPEN, s("exists") + struct.pack(">II", W | TRUNC, 0))
    assert raw.status(WRITE, s(h) + struct.pack(">Q", 0) + s("ab")) == (0, "Ok")
    h2 = raw.handle(OPEN, s("exists") + struct.pack(">II", APPEND, 0))
    assert raw.status(WRITE, s(h2) + struct.pack(">Q", 0) + s("cd")) == (0, "Ok")
    assert (work / "exists").read_text() == "abcd"
    log = hostexec.log()
    assert "Invalid argument (os error 22)" in log
    assert "No such file" not in log  # not-found is never logged


def test_reads_are_capped_and_end_with_eof(hostexec, raw):
    data = os.urandom(600000)
    (hostexec.work / "big").write_bytes(data)
    h = raw.handle(OPEN, s("big") + struct.pack(">II", R, 0))
    # With its header the reply fits the 256 KiB packet that clients accept.
    kind, body = raw.call(READ, s(h) + struct.pack(">QI", 0, 1 << 20))
    assert kind == 103
    assert body[4:] == data[:261120]
    kind, body = raw.call(READ, s(h) + struct.pack(">QI", 599990, 100))
    assert body[4:] == data[599990:]
    assert raw.status(READ, s(h) + struct.pack(">QI", 600000, 10)) == (1, "Eof")
    kind, body = raw.call(FSTAT, s(h))
    assert kind == 105 and struct.unpack(">IQ", body[:12]) == (0xF, 600000)


def test_listing_comes_in_batches_after_the_dummy_entries(hostexec, raw):
    folder = hostexec.work / "many"
    folder.mkdir()
    for i in range(700):
        (folder / f"file-{i:04d}").write_text(str(i))
    h = raw.handle(OPENDIR, s("many"))
    seen, batches = [], 0
    while True:
        got = raw.names(READDIR, s(h))
        if got == 1:
            break
        batches += 1
        assert len(got) <= 256
        seen += got
    assert batches >= 3
    assert [n for n, _, _ in seen[:2]] == [".", ".."]
    assert seen[0][1] == "" and seen[0][2]["perm"] == 0o40777 and seen[0][2]["size"] == 0
    assert sorted(n for n, _, _ in seen[2:]) == [f"file-{i:04d}" for i in range(700)]
    assert raw.names(READDIR, s(h)) == 1  # stays at the end
    # opendir of a file, and a missing folder
    (hostexec.work / "plain").write_text("")
    assert raw.status(OPENDIR, s("plain")) == (4, "not a directory")
    assert raw.status(OPENDIR, s("nowhere"))[0] == 2


def test_attributes_and_long_names_of_special_files(hostexec, raw):
    work = hostexec.work
    os.mkfifo(work / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(work / "sock"))
    os.symlink("/etc/hostname", work / "link out")
    (work / "d").mkdir(mode=0o755)
    os.chmod(work / "d", 0o755)
    if os.geteuid() == 0:
        os.mknod(work / "cdev", 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    os.utime(work / "fifo", (0, 0), follow_symlinks=False)
    entries = {n: (ln, a) for n, ln, a in raw.names(READDIR, s(raw.handle(OPENDIR, s("."))))}
    assert stat.S_ISFIFO(entries["fifo"][1]["perm"]) and entries["fifo"][0].startswith("-rw")
    assert entries["fifo"][0].endswith(" Jan 01 1970 00:00 fifo")
    assert stat.S_ISSOCK(entries["sock"][1]["perm"]) and entries["sock"][0][0] == "-"
    assert stat.S_ISLNK(entries["link out"][1]["perm"]) and entries["link out"][0].startswith("-rwxrwxrwx")
    assert entries["d"][0].startswith(f"drwxr-xr-x 0 {os.getuid()} {os.getgid()} ")
    if os.geteuid() == 0:
        assert stat.S_ISCHR(entries["cdev"][1]["perm"])
    # lstat and stat of a link
    kind, body = raw.call(LSTAT, s("link out"))
    assert stat.S_ISLNK(struct.unpack(">I", body[20:24])[0])
    kind, body = raw.call(STAT, s("link out"))
    assert stat.S_ISREG(struct.unpack(">I", body[20:24])[0])
    sock.close()


def test_paths_are_used_exactly_as_sent(hostexec, raw):
    work = hostexec.work
    (work / " notes.txt").write_text("blank")
    (work / "notes.txt").write_text("plain")
    assert raw.status(REMOVE, s(" notes.txt")) == (0, "Ok")
    assert (work / "notes.txt").read_text() == "plain"
    assert not (work / " notes.txt").exists()
    # realpath resolves as the file system does; only a last component may be missing
    assert raw.names(REALPATH, s("")) [0][0] == str(work)
    assert raw.names(REALPATH, s("/../../etc"))[0][0] == "/etc"
    assert raw.names(REALPATH, s("no/such/../thing")) == 2
    # symlink: the first path is stored as sent, the second is where the link goes
    assert raw.status(SYMLINK, s("target.txt") + s("link")) == (0, "Ok")
    assert os.readlink(work / "link") == "target.txt"
    assert raw.names(READLINK, s("link"))[0][0] == "target.txt"
    # a NUL inside a path is refused rather than cut short
    assert raw.status(REMOVE, s("notes.txt\0garbage"))[0] == 4
    assert (work / "notes.txt").exists()


def test_offsets_past_the_largest_file_size_read_nothing_and_write_nothing(hostexec, raw):
    """An offset the host cannot hold (it would turn negative, and -1 means "the
    current position") reads the end of the file, and a write or size there is too
    large; the file is left as it was."""
    data = b"0123456789"
    (hostexec.work / "f").write_bytes(data)
    h = raw.handle(OPEN, s("f") + struct.pack(">II", R | W, 0))
    largest = (1 << 63) - 1
    for offset in ((1 << 64) - 1, 1 << 63, largest, largest - 4):
        assert raw.status(READ, s(h) + struct.pack(">QI", offset, 10)) == (1, "Eof"), offset
    too_large = (4, "File too large (os error 27)")
    for offset in ((1 << 64) - 1, 1 << 63, largest - 1):
        assert raw.status(WRITE, s(h) + struct.pack(">Q", offset) + s("ab")) == too_large, offset
    assert raw.status(FSETSTAT, s(h) + struct.pack(">IQ", 1, (1 << 64) - 1)) == too_large
    assert raw.status(SETSTAT, s("f") + struct.pack(">IQ", 1, 1 << 63)) == too_large
    assert (hostexec.work / "f").read_bytes() == data
    # A file opened to append takes the write at its end, whatever the offset says.
    appending = raw.handle(OPEN, s("f") + struct.pack(">II", APPEND, 0))
    assert raw.status(WRITE, s(appending) + struct.pack(">Q", (1 << 64) - 1) + s("!")) == (0, "Ok")
    assert (hostexec.work / "f").read_bytes() == data + b"!"
    hostexec.wait_log("本机执行 sftp：宿主上的文件操作失败：File too large (os error 27)")


def test_changes_and_failures_map_to_statuses(hostexec, raw):
    work = hostexec.work
    assert raw.status(MKDIR, s("sub") + struct.pack(">I", 0)) == (0, "Ok")
    code, msg = raw.status(MKDIR, s("sub") + struct.pack(">I", 0))
    assert code == 4 and msg == "File exists (os error 17)"
    assert raw.status(MKDIR, s("a/b/c") + struct.pack(">I", 0))[0] == 2
    (work / "f").write_text("12345")
    assert raw.status(SETSTAT, s("f") + struct.pack(">IQ", 1, 2)) == (0, "Ok")
    assert (work / "f").read_text() == "12"
    assert raw.status(SETSTAT, s("f") + struct.pack(">II", 4, 0o600)) == (0, "Ok")
    assert stat.S_IMODE((work / "f").stat().st_mode) == 0o600
    assert raw.status(SETSTAT, s("sub") + struct.pack(">IQ", 1, 0))[0] == 4  # a folder cannot be opened to write
    (work / "g").write_text("g")
    # A plain rename replaces nothing, not even the file itself; posix-rename replaces.
    assert raw.status(RENAME, s("g") + s("f")) == (4, "File exists (os error 17)")
    assert raw.status(RENAME, s("g") + s("g"))[0] == 4
    assert (work / "f").read_text() == "12"
    assert raw.status(EXTENDED, s("posix-rename@openssh.com") + s("g") + s("f")) == (0, "Ok")
    assert (work / "f").read_text() == "g" and not (work / "g").exists()
    assert raw.status(RENAME, s("f") + s("sub/f")) == (0, "Ok")
    assert raw.status(RMDIR, s("sub"))[0] == 4  # not empty
    assert raw.status(REMOVE, s("sub/f")) == (0, "Ok")
    assert raw.status(RMDIR, s("sub")) == (0, "Ok")
    assert raw.status(REMOVE, s("gone"))[0] == 2
    assert raw.status(EXTENDED, s("copy-data") + s("h1")) == (8, "Operation unsupported")
    if os.geteuid() != 0:
        (work / "ro").mkdir(mode=0o500)
        assert raw.status(OPEN, s("ro/x") + struct.pack(">II", W | CREAT, 0))[0] == 3
    hostexec.wait_log("本机执行 sftp：宿主上的文件操作失败：File exists (os error 17)")


def test_malformed_packets_get_bad_message_with_id_zero(hostexec):
    bad = [
        b"",                                                 # no type at all
        struct.pack(">BI", 99, 7),                           # not a request
        struct.pack(">BI", 101, 8) + b"\0\0\0\0",            # a reply sent by the client
        struct.pack(">BI", OPEN, 9) + struct.pack(">I", 1000) + b"short",
        struct.pack(">BI", READ, 10) + s("h1"),              # cut before the offset
    ]
    r = Raw(hostexec)
    for body in bad:
        r.send_raw(struct.pack(">I", len(body)) + body)
        kind, reply = r.recv()
        assert kind == 101
        assert reply[:8] == struct.pack(">II", 0, 5), body
    # The session goes on after each of them.
    assert r.call(STAT, s("."))[0] == 105
    # A length beyond the limit ends the session after one last answer.
    r.send_raw(struct.pack(">I", 262145) + b"x" * 64)
    kind, reply = r.recv()
    assert kind == 101 and reply[:8] == struct.pack(">II", 0, 5)
    assert r.p.stdout.read() == b""
    r.p.wait(timeout=30)


def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def test_sftp_and_scp_move_files_intact(hostexec, tmp_path):
    src = tmp_path / "src.bin"
    src.write_bytes(os.urandom(5 << 20))
    back = tmp_path / "back.bin"
    w = hostexec.work
    r = hostexec.sftp(f"""
mkdir d1
put {src} d1/file
get d1/file {back}
rename d1/file d1/moved
symlink moved d1/sl
ls -ln d1
rm d1/moved
""")
    assert r.returncode == 0, r
    assert sha(back) == sha(src)
    assert os.readlink(w / "d1" / "sl") == "moved"
    assert not (w / "d1" / "moved").exists()

    os.mkfifo(w / "fifo")
    s1 = socket.socket(socket.AF_UNIX)
    s1.bind(str(w / "sock"))
    if os.geteuid() == 0:
        os.mknod(w / "cdev", 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    r = hostexec.sftp("ls -ln\n")
    kinds = {line.split()[-1]: line[0] for line in r.stdout.decode().splitlines() if not line.startswith("sftp>")}
    assert kinds["fifo"] == "p" and kinds["sock"] == "s"
    if os.geteuid() == 0:
        assert kinds["cdev"] == "c"
    s1.close()

    (w / "f").write_bytes(b"scp me")
    r = subprocess.run(["scp", "-F", hostexec.config, "-o", "ControlPath=none", "host:f", str(tmp_path / "got")],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r
    assert (tmp_path / "got").read_bytes() == b"scp me"


def test_a_folder_of_ten_thousand_files_lists_whole(hostexec):
    folder = hostexec.work / "big"
    folder.mkdir()
    for i in range(10000):
        (folder / f"n{i}").touch()
    r = hostexec.sftp("ls -1 big\n")
    assert r.returncode == 0, r
    names = [line.strip() for line in r.stdout.decode().splitlines() if line.strip().startswith("big/n")]
    assert len(names) == 10000


def crowd(folder, count=5000):
    """A folder of `count` empty files with names of many lengths; the set of names."""
    folder.mkdir()
    names = {f"entry-{i:05d}-" + "x" * (i % 41) for i in range(count)}
    for name in names:
        (folder / name).touch()
    return names


def same_names(got, names, what):
    """Fails, saying how, unless `got` is `names` with each exactly once."""
    missing, extra = names - set(got), set(got) - names
    twice = len(got) - len(set(got))
    assert not missing and not extra and not twice, (
        f"{what}: {len(got)} names for {len(names)}: {len(missing)} missing (e.g. {sorted(missing)[:3]}), "
        f"{len(extra)} unexpected (e.g. {sorted(extra)[:3]}), {twice} twice")


def in_parallel(count, job):
    """Runs job(0) .. job(count - 1) at once on threads; their results in order."""
    results, errors = [None] * count, []

    def run(i):
        try:
            results[i] = job(i)
        except BaseException as e:  # noqa: B036 (reported below)
            errors.append((i, e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


def test_parallel_listings_of_a_large_folder_each_name_every_file(hostexec):
    names = crowd(hostexec.work / "crowd")

    def sftp_ls(i):
        # Half on connections of their own, half as sessions of one shared connection.
        if i % 2:
            r = hostexec.sftp("ls -1 crowd\n", timeout=600)
        else:
            r = subprocess.run(["sftp", "-F", hostexec.config, "-b", "-", "host"], input=b"ls -1 crowd\n",
                               capture_output=True, timeout=600)
        assert r.returncode == 0, (i, r.stderr)
        return [line.strip()[len("crowd/"):] for line in r.stdout.decode().splitlines()
                if line.strip().startswith("crowd/")]

    for i, got in enumerate(in_parallel(20, sftp_ls)):
        same_names(got, names, f"sftp listing {i}")

    # A client that sends many listing requests on one handle before the first
    # answer (as sshfs does): the batches, in the order of the requests, name every
    # entry once, and every request after the end gets the end.
    def read_ahead(i):
        r = Raw(hostexec)
        try:
            h = r.handle(OPENDIR, s("crowd"))
            replies = r.call_many(READDIR, [s(h)] * 60)
        finally:
            r.close()
        got, ended = [], False
        for kind, body in replies:
            if kind == 101:
                assert struct.unpack(">I", body[:4])[0] == 1, (i, body)
                ended = True
                continue
            assert kind == 104 and not ended, (i, kind, "entries after the end")
            count, pos = struct.unpack(">I", body[:4])[0], 4
            for _ in range(count):
                n = struct.unpack(">I", body[pos:pos + 4])[0]
                got.append(body[pos + 4:pos + 4 + n].decode())
                pos += 4 + n
                pos += 4 + struct.unpack(">I", body[pos:pos + 4])[0]  # the long name
                flags = struct.unpack(">I", body[pos:pos + 4])[0]
                pos += 4 + 8 * bool(flags & 1) + 8 * bool(flags & 2) + 4 * bool(flags & 4) + 8 * bool(flags & 8)
        assert ended, (i, "no end within 60 requests")
        return got

    for i, got in enumerate(in_parallel(8, read_ahead)):
        assert got[:2] == [".", ".."], i
        same_names(got[2:], names, f"listing {i} read ahead")


@pytest.fixture
def mount(hostexec, tmp_path):
    if not os.path.exists("/dev/fuse") or subprocess.run(["which", "sshfs"], capture_output=True).returncode:
        pytest.skip("sshfs or /dev/fuse missing")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = subprocess.run(["sshfs", "-F", hostexec.config, "-o", "ControlPath=none", f"host:{hostexec.work}", str(mnt),
                        "-o", "idmap=user"], capture_output=True, timeout=60)
    if r.returncode != 0:
        pytest.skip(f"cannot mount here: {r.stderr!r}")
    yield mnt
    subprocess.run(["fusermount3", "-u", str(mnt)], capture_output=True)


def test_parallel_listings_through_a_mount_without_cache_each_name_every_file(hostexec, tmp_path):
    if not os.path.exists("/dev/fuse") or subprocess.run(["which", "sshfs"], capture_output=True).returncode:
        pytest.skip("sshfs or /dev/fuse missing")
    names = crowd(hostexec.work / "crowd")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = subprocess.run(["sshfs", "-F", hostexec.config, "-o", "ControlPath=none", f"host:{hostexec.work}", str(mnt),
                        "-o", "dir_cache=no"], capture_output=True, timeout=60)
    if r.returncode != 0:
        pytest.skip(f"cannot mount here: {r.stderr!r}")
    try:
        for i, got in enumerate(in_parallel(20, lambda i: os.listdir(mnt / "crowd"))):
            same_names(got, names, f"mount listing {i}")
    finally:
        subprocess.run(["fusermount3", "-u", str(mnt)], capture_output=True)


def test_sshfs_copy_list_remove(hostexec, mount, tmp_path):
    w = hostexec.work
    src = tmp_path / "data"
    # Larger than many channel windows: sshfs sends ahead of the server's answers.
    src.write_bytes(os.urandom(24 << 20))
    subprocess.run(["cp", str(src), str(mount / "copy")], check=True, timeout=60)
    assert sha(w / "copy") == sha(src)
    (w / " notes.txt").write_text("a")
    (w / "notes.txt").write_text("b")
    listing = subprocess.run(["ls", "-la", str(mount)], capture_output=True, text=True, check=True).stdout
    assert " notes.txt" in listing and "copy" in listing
    os.remove(mount / " notes.txt")
    assert (w / "notes.txt").read_text() == "b"
    assert not (w / " notes.txt").exists()


def test_sshfs_write_onto_a_full_disk_fails(hostexec, mount, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a small tmpfs")
    small = hostexec.work / "small"
    small.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(small)], check=True)
    try:
        src = tmp_path / "two-mib"
        src.write_bytes(os.urandom(2 << 20))
        r = subprocess.run(["cp", str(src), str(mount / "small" / "x")], capture_output=True, timeout=60)
        assert r.returncode != 0, r
    finally:
        subprocess.run(["umount", "-l", str(small)])


OPENSSH_SFTP_SERVER = "/usr/lib/openssh/sftp-server"


def answer(raw, kind, payload, work):
    """A reply as a comparable value: the status code, the name (with `work` as "~"), or the reply kind."""
    rkind, body = raw.call(kind, payload)
    if rkind == 101:
        return ("status", struct.unpack(">I", body[:4])[0])
    if rkind == 104:
        n = struct.unpack(">I", body[4:8])[0]
        return ("name", body[8:8 + n].decode().replace(str(work), "~"))
    return ("kind", rkind)


def test_answers_match_openssh_on_the_same_tree(hostexec, raw):
    if not os.access(OPENSSH_SFTP_SERVER, os.X_OK):
        pytest.skip("OpenSSH's sftp-server is not installed")
    w = hostexec.work
    (w / "deep" / "sub").mkdir(parents=True)
    (w / "deep" / "target").write_text("t")
    os.symlink("deep/sub", w / "lsub")
    for name in ("f", "a", "b"):
        (w / name).write_text(name)
    (w / "d").mkdir()
    requests = [
        (STAT, s("lsub/../target")),            # ".." after a link leads where the link went
        (REALPATH, s("lsub/..")),
        (STAT, s("f/..")),                      # a file is no folder
        (STAT, s("f/")),
        (LSTAT, s("f/")),
        (MKDIR, s("f/x") + struct.pack(">I", 0)),
        (REALPATH, s("missing")),               # a missing last name is kept
        (REALPATH, s("missing/x")),
        (RENAME, s("a") + s("b")),              # a plain rename replaces nothing
        (RENAME, s("a") + s("a")),
        (RENAME, s("d") + s("d")),
        (CLOSE, s("never-issued")),
        (EXTENDED, s("hardlink@openssh.com") + s("a") + s("b")),
        (EXTENDED, s("posix-rename@openssh.com") + s("a") + s("a")),
        (OPEN, s("new") + struct.pack(">II", R | CREAT, 0)),
    ]
    ours = [answer(raw, kind, payload, w) for kind, payload in requests]
    theirs_raw = Raw(None, argv=[OPENSSH_SFTP_SERVER], cwd=w)
    theirs = [answer(theirs_raw, kind, payload, w) for kind, payload in requests]
    assert list(zip(requests, ours)) == list(zip(requests, theirs))
    assert ours[1] == ("name", "~/deep") and ours[6] == ("name", "~/missing")
    # The extensions offered are OpenSSH's, with the same versions, and the limits agree.
    assert raw.extensions == {k: theirs_raw.extensions[k] for k in raw.extensions}
    assert set(raw.extensions) == {"posix-rename@openssh.com", "hardlink@openssh.com", "statvfs@openssh.com",
                                   "fstatvfs@openssh.com", "fsync@openssh.com", "limits@openssh.com"}
    limits = raw.numbers(EXTENDED, s("limits@openssh.com"))
    assert limits[:3] == theirs_raw.numbers(EXTENDED, s("limits@openssh.com"))[:3] == [262144, 261120, 261120]
    assert limits[3] == 256
    theirs_raw.close()


def test_set_attributes_change_what_they_say(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    # The server's own file-creation mask is known: 022.
    server, kit = start_server(tmp_path, work, wrapper=["sh", "-c", 'umask 022 && exec "$@"', "sh"])
    raw = Raw(server)
    try:
        (work / "f").write_text("12345")
        assert raw.status(SETSTAT, s("f") + struct.pack(">III", 8, 1000, 978307200)) == (0, "Ok")
        st = (work / "f").stat()
        assert (int(st.st_atime), int(st.st_mtime)) == (1000, 978307200)
        # On an open file: size, permissions and times together.
        h = raw.handle(OPEN, s("f") + struct.pack(">II", R | W, 0))
        assert raw.status(FSETSTAT, s(h) + struct.pack(">IQIII", 1 | 4 | 8, 2, 0o640, 7, 8)) == (0, "Ok")
        st = (work / "f").stat()
        assert (st.st_size, stat.S_IMODE(st.st_mode), int(st.st_mtime)) == (2, 0o640, 8)
        assert raw.status(FSETSTAT, s(h) + struct.pack(">III", 2, os.getuid(), os.getgid())) == (0, "Ok")
        # Ownership is changed, or the refusal is told.
        other = 12345 if os.geteuid() == 0 else 0
        code, _ = raw.status(SETSTAT, s("f") + struct.pack(">III", 2, other, other))
        if os.geteuid() == 0:
            assert code == 0 and ((work / "f").stat().st_uid, (work / "f").stat().st_gid) == (other, other)
        else:
            assert code == 3 and (work / "f").stat().st_uid == os.getuid()
        assert raw.status(SETSTAT, s("missing") + struct.pack(">III", 8, 1, 1))[0] == 2
        # A new folder gets the mode asked for, under the server's mask.
        for name, attrs, mode in (("asked", struct.pack(">II", 4, 0o751), 0o751),
                                  ("masked", struct.pack(">II", 4, 0o777), 0o755),
                                  ("plain", struct.pack(">I", 0), 0o755)):
            assert raw.status(MKDIR, s(name) + attrs) == (0, "Ok")
            assert stat.S_IMODE((work / name).stat().st_mode) == mode, name
        # Data is flushed to the disk on request; a statvfs tells the host's own figures.
        assert raw.status(EXTENDED, s("fsync@openssh.com") + s(h)) == (0, "Ok")
        assert raw.status(EXTENDED, s("fsync@openssh.com") + s("h99")) == (4, "Failure")
        host = os.statvfs(work)
        for numbers in (raw.numbers(EXTENDED, s("statvfs@openssh.com") + s(".")),
                        raw.numbers(EXTENDED, s("fstatvfs@openssh.com") + s(h))):
            assert (numbers[1], numbers[2], numbers[10]) == (host.f_frsize, host.f_blocks, host.f_namemax)
        assert raw.numbers(EXTENDED, s("statvfs@openssh.com") + s("missing/x")) == 2
        # A second link to a file; a link onto an existing name is refused.
        assert raw.status(EXTENDED, s("hardlink@openssh.com") + s("f") + s("f2")) == (0, "Ok")
        assert (work / "f").stat().st_ino == (work / "f2").stat().st_ino
        assert raw.status(EXTENDED, s("hardlink@openssh.com") + s("f") + s("f2"))[0] == 4
    finally:
        raw.close()
        stop_server(server, kit)


def test_sftp_gets_with_its_largest_buffer(hostexec, tmp_path):
    data = os.urandom(3 << 20)
    (hostexec.work / "big").write_bytes(data)
    got = tmp_path / "got"
    r = subprocess.run(["sftp", "-F", hostexec.config, "-o", "ControlPath=none", "-B", "262144", "-b", "-", "host"],
                       input=f"get big {got}\n".encode(), capture_output=True, timeout=120)
    assert r.returncode == 0, r
    assert hashlib.sha256(got.read_bytes()).hexdigest() == hashlib.sha256(data).hexdigest()


def test_sshfs_mount_behaves_like_a_disk(hostexec, mount, tmp_path):
    w = hostexec.work
    env = dict(os.environ, TZ="UTC")

    def run(*args):
        r = subprocess.run(args, cwd=mount, env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r
        return r.stdout

    # Files made without being opened for writing.
    run("flock", "lock", "true")
    run("python3", "-c", "open('x', 'x').close()")
    r = subprocess.run(["python3", "-c", "open('x', 'x')"], cwd=mount, capture_output=True, text=True, timeout=60)
    assert "FileExistsError" in r.stderr, r
    os.close(os.open(mount / "ro-new", os.O_CREAT | os.O_RDONLY, 0o640))
    assert (w / "lock").is_file() and (w / "x").is_file() and stat.S_IMODE((w / "ro-new").stat().st_mode) == 0o640
    # Times and modes, by name and on an open file.
    (w / "f").write_text("f")
    run("touch", "-d", "2001-01-01", "f")
    assert run("stat", "-c", "%Y", "f").strip() == "978307200" and int((w / "f").stat().st_mtime) == 978307200
    run("cp", "-p", "f", "f-copy")
    assert int((w / "f-copy").stat().st_mtime) == 978307200
    fd = os.open(mount / "f", os.O_RDWR)
    try:
        os.utime(fd, (5, 6))
        os.fchmod(fd, 0o604)
    finally:
        os.close(fd)
    st = (w / "f").stat()
    assert (int(st.st_mtime), stat.S_IMODE(st.st_mode)) == (6, 0o604)
    # Folders take the mode asked for, under the caller's mask and the server's.
    server_mask = os.umask(0)
    os.umask(server_mask)
    run("mkdir", "-m", "0751", "d")
    run("sh", "-c", "umask 022 && mkdir plain")
    assert stat.S_IMODE((w / "d").stat().st_mode) == 0o751
    assert stat.S_IMODE((w / "plain").stat().st_mode) == 0o755 & ~server_mask
    # A second link, and the host disk's figures.
    run("ln", "f", "f-link")
    assert (w / "f-link").stat().st_ino == (w / "f").stat().st_ino and (w / "f").stat().st_nlink == 2
    host, seen = os.statvfs(w), os.statvfs(mount)
    assert seen.f_blocks * seen.f_frsize == host.f_blocks * host.f_frsize
    # mv over an existing file replaces it at once: the host never sees the name missing.
    (w / "b").write_text("old")
    missing = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            if not (w / "b").exists():
                missing.append(True)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for i in range(40):
            (mount / "a").write_text(str(i))
            os.rename(mount / "a", mount / "b")
    finally:
        stop.set()
        watcher.join()
    assert not missing and (w / "b").read_text() == "39" and not (w / "a").exists()


def _outcome(case, root):
    """What a case gives in `root`: its value, or the name of the error it raised."""
    root.mkdir()
    try:
        return case(root)
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


def _mode(p):
    return oct(stat.S_IMODE(os.stat(p).st_mode))


def _write(p, text, flags=os.O_WRONLY | os.O_CREAT | os.O_TRUNC):
    fd = os.open(p, flags, 0o644)
    os.write(fd, text.encode())
    os.close(fd)


def _read(p):
    return open(p).read()


def _mkdirs(r, *names):
    for n in names:
        os.mkdir(r / n)


# POSIX cases, each in a fresh folder of its own, written as a program would.
POSIX_CASES = {
    "open creates with its mode": lambda r: (os.close(os.open(r / "n", os.O_CREAT | os.O_WRONLY, 0o640)), _mode(r / "n")),
    "open creates read-only": lambda r: (os.close(os.open(r / "n", os.O_CREAT | os.O_RDONLY, 0o600)), _mode(r / "n")),
    "open excl on existing": lambda r: (_write(r / "f", "x"), os.open(r / "f", os.O_CREAT | os.O_EXCL | os.O_RDONLY)),
    "open missing": lambda r: os.open(r / "nope", os.O_RDONLY),
    "open trunc empties": lambda r: (_write(r / "f", "abc"), _write(r / "f", ""), os.stat(r / "f").st_size),
    "open append": lambda r: (_write(r / "f", "ab"), _write(r / "f", "cd", os.O_WRONLY | os.O_APPEND), _read(r / "f")),
    "open file with slash": lambda r: (_write(r / "f", "x"), os.open(f"{r}/f/", os.O_RDONLY)),
    "open folder for writing": lambda r: (_mkdirs(r, "d"), os.open(r / "d", os.O_WRONLY)),
    "mkdir with mode": lambda r: (os.mkdir(r / "d", 0o751), _mode(r / "d")),
    "mkdir existing": lambda r: (_mkdirs(r, "d"), os.mkdir(r / "d")),
    "mkdir missing parent": lambda r: os.mkdir(r / "a" / "b"),
    "mkdir under a file": lambda r: (_write(r / "f", "x"), os.mkdir(r / "f" / "d")),
    "rename file over file": lambda r: (_write(r / "a", "A"), _write(r / "b", "B"), os.rename(r / "a", r / "b"),
                                        _read(r / "b"), os.path.exists(r / "a")),
    "rename folder over empty folder": lambda r: (_mkdirs(r, "a", "b"), os.rename(r / "a", r / "b"),
                                                  os.path.isdir(r / "b"), os.path.exists(r / "a")),
    "rename folder over full folder": lambda r: (_mkdirs(r, "a", "b", "b/c"), os.rename(r / "a", r / "b")),
    "rename file over folder": lambda r: (_write(r / "a", "A"), _mkdirs(r, "b"), os.rename(r / "a", r / "b")),
    "rename folder over file": lambda r: (_mkdirs(r, "a"), _write(r / "b", "B"), os.rename(r / "a", r / "b")),
    "rename missing": lambda r: os.rename(r / "nope", r / "b"),
    "rename onto itself": lambda r: (_write(r / "a", "A"), os.rename(r / "a", r / "a"), _read(r / "a")),
    "rename into itself": lambda r: (_mkdirs(r, "a"), os.rename(r / "a", r / "a" / "b")),
    "unlink file": lambda r: (_write(r / "f", "x"), os.unlink(r / "f"), os.path.exists(r / "f")),
    "unlink missing": lambda r: os.unlink(r / "nope"),
    "unlink folder": lambda r: (_mkdirs(r, "d"), os.unlink(r / "d")),
    "rmdir empty": lambda r: (_mkdirs(r, "d"), os.rmdir(r / "d"), os.path.exists(r / "d")),
    "rmdir full": lambda r: (_mkdirs(r, "d", "d/e"), os.rmdir(r / "d")),
    "rmdir file": lambda r: (_write(r / "f", "x"), os.rmdir(r / "f")),
    "rmdir missing": lambda r: os.rmdir(r / "nope"),
    "symlink and read it": lambda r: (os.symlink("some/where", r / "l"), os.readlink(r / "l"),
                                      stat.S_ISLNK(os.lstat(r / "l").st_mode)),
    "symlink over existing": lambda r: (_write(r / "f", "x"), os.symlink("t", r / "f")),
    "dot-dot after a link": lambda r: (_mkdirs(r, "deep", "deep/sub"), _write(r / "deep" / "t", "T"),
                                       os.symlink("deep/sub", r / "l"), _read(f"{r}/l/../t")),
    "file is no folder": lambda r: (_write(r / "f", "x"), os.stat(f"{r}/f/..")),
    # One file under two names: what is written through one is read through the other.
    "link": lambda r: (_write(r / "f", "x"), os.link(r / "f", r / "g"), _write(r / "f", "y"), _read(r / "g")),
    "link over existing": lambda r: (_write(r / "f", "x"), _write(r / "g", "y"), os.link(r / "f", r / "g")),
    "link missing": lambda r: os.link(r / "nope", r / "g"),
    "chmod": lambda r: (_write(r / "f", "x"), os.chmod(r / "f", 0o604), _mode(r / "f")),
    "chmod missing": lambda r: os.chmod(r / "nope", 0o600),
    "truncate shorter and longer": lambda r: (_write(r / "f", "abcdef"), os.truncate(r / "f", 2), _read(r / "f"),
                                              os.truncate(r / "f", 4), _read(r / "f")),
    "truncate folder": lambda r: (_mkdirs(r, "d"), os.truncate(r / "d", 0)),
    "utimensat": lambda r: (_write(r / "f", "x"), os.utime(r / "f", (1000, 978307200)), os.stat(r / "f").st_mtime),
    "utimensat missing": lambda r: os.utime(r / "nope", (1, 1)),
}


def test_posix_cases_through_the_mount_pass_where_openssh_passes(hostexec, mount, tmp_path):
    if not os.access(OPENSSH_SFTP_SERVER, os.X_OK):
        pytest.skip("OpenSSH's sftp-server is not installed")
    # OpenSSH's server on a tree of its own, mounted the same way; sshfs starts it directly.
    theirs_tree, theirs_mount, disk = tmp_path / "theirs", tmp_path / "theirs-mnt", tmp_path / "disk"
    for p in (theirs_tree, theirs_mount, disk):
        p.mkdir()
    command = tmp_path / "openssh-sftp"
    command.write_text(f"#!/bin/sh\nexec {OPENSSH_SFTP_SERVER}\n")
    command.chmod(0o755)
    subprocess.run(["sshfs", "-o", f"ssh_command={command}", f"x:{theirs_tree}", str(theirs_mount)], check=True,
                   timeout=60)
    try:
        rows = []
        for i, (name, case) in enumerate(POSIX_CASES.items()):
            want = _outcome(case, disk / str(i))
            rows.append((name, want, _outcome(case, mount / str(i)), _outcome(case, theirs_mount / str(i))))
    finally:
        subprocess.run(["fusermount3", "-u", str(theirs_mount)], capture_output=True)
    ours_pass = {name for name, want, ours, _ in rows if ours == want}
    theirs_pass = {name for name, want, _, theirs in rows if theirs == want}
    print(f"cases as on a disk: this server {len(ours_pass)}, OpenSSH's {len(theirs_pass)} of {len(rows)}")
    for row in rows:
        if row[0] not in ours_pass:
            print("unlike a disk (case, disk, this server, OpenSSH's):", row)
    assert [r for r in rows if r[0] in theirs_pass - ours_pass] == []
    # What the mount is for holds on this server whatever OpenSSH's does.
    assert {"open creates read-only", "dot-dot after a link", "link", "utimensat", "rename file over file",
            "mkdir with mode", "chmod"} <= ours_pass


def send_at_once(raw, requests):
    """Sends every (kind, payload) in one write, with ids of its own; the replies as
    [(id, kind, body)] in the order they came, and the ids given to the requests."""
    first = raw.next_id
    raw.next_id += len(requests)
    ids = list(range(first, first + len(requests)))
    raw.send_raw(b"".join(struct.pack(">IBI", 5 + len(p), kind, i) + p for i, (kind, p) in zip(ids, requests)))
    replies = []
    for _ in requests:
        kind, body = raw.recv()
        replies.append((struct.unpack(">I", body[:4])[0], kind, body[4:]))
    return replies, ids


def test_replies_of_requests_in_flight_keep_their_ids(hostexec, raw):
    w = hostexec.work
    files = {f"f{i}": os.urandom(70000 + 1000 * i) for i in range(24)}
    for name, data in files.items():
        (w / name).write_bytes(data)
    handles = {name: raw.handle(OPEN, s(name) + struct.pack(">II", R, 0)) for name in files}
    out = raw.handle(OPEN, s("out") + struct.pack(">II", W | CREAT, 0))
    pieces = [os.urandom(40000) for _ in range(48)]
    requests, expect = [], []
    for i, piece in enumerate(pieces):
        requests.append((WRITE, s(out) + struct.pack(">Q", i * 40000) + s(piece)))
        expect.append(("status", 0))
        name = f"f{i % 24}"
        offset = 1000 * (i // 24)
        requests.append((READ, s(handles[name]) + struct.pack(">QI", offset, 60000)))
        expect.append(("data", files[name][offset:offset + 60000]))
        requests.append((STAT, s(name)))
        expect.append(("size", len(files[name])))
    replies, ids = send_at_once(raw, requests)
    assert sorted(rid for rid, _, _ in replies) == ids
    got = {}
    for rid, kind, body in replies:
        if kind == 101:
            got[rid] = ("status", struct.unpack(">I", body[:4])[0])
        elif kind == 103:
            got[rid] = ("data", body[4:4 + struct.unpack(">I", body[:4])[0]])
        else:
            assert kind == 105
            got[rid] = ("size", struct.unpack(">Q", body[4:12])[0])
    assert [got[i] for i in ids] == expect
    assert raw.status(CLOSE, s(out)) == (0, "Ok")
    assert (w / "out").read_bytes() == b"".join(pieces)
    # Writes over the same bytes land in the order they were sent, and a read sent
    # after them sees the last.
    h = raw.handle(OPEN, s("over") + struct.pack(">II", R | W | CREAT, 0))
    batch = [(WRITE, s(h) + struct.pack(">Q", 0) + s(bytes([n]) * 100000)) for n in range(1, 30)]
    batch.append((READ, s(h) + struct.pack(">QI", 0, 100000)))
    replies, ids = send_at_once(raw, batch)
    last = {rid: (kind, body) for rid, kind, body in replies}[ids[-1]]
    assert last[0] == 103 and last[1][4:] == bytes([29]) * 100000


def test_writes_sent_back_to_back_each_answer_for_themselves(hostexec, raw):
    """Writes a client keeps in flight are written behind the reading of the next
    requests: each is answered only once its bytes are in the file, one that fails
    says so while those around it succeed, and an fsync and a close sent behind them
    wait for them."""
    w = hostexec.work
    h = raw.handle(OPEN, s("queued") + struct.pack(">II", W | CREAT, 0))
    pieces = [os.urandom(40000) for _ in range(12)]
    writes = [(WRITE, s(h) + struct.pack(">Q", i * 40000) + s(p)) for i, p in enumerate(pieces)]
    # Beyond the largest offset a file can have, in the middle of the stream.
    writes.insert(6, (WRITE, s(h) + struct.pack(">Q", (1 << 63) - 100) + s(b"x" * 40000)))
    replies, ids = send_at_once(raw, writes + [(EXTENDED, s("fsync@openssh.com") + s(h)), (CLOSE, s(h))])
    codes = {rid: status_of(body)[0] for rid, kind, body in replies if kind == 101}
    assert [codes.get(i) for i in ids] == [0] * 6 + [4] + [0] * 6 + [0, 0]
    order = [rid for rid, _, _ in replies]
    assert order[-2:] == ids[-2:]
    assert (w / "queued").read_bytes() == b"".join(pieces)
    if os.geteuid() != 0:
        return
    # A disk that fills up part-way through the queue: every write answered Ok is in
    # the file, and every one after the first failure fails too.
    small = w / "small-q"
    small.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(small)], check=True)
    try:
        h = raw.handle(OPEN, s("small-q/x") + struct.pack(">II", W | CREAT, 0))
        pieces = [os.urandom(65536) for _ in range(40)]
        replies, ids = send_at_once(raw, [(WRITE, s(h) + struct.pack(">Q", i * 65536) + s(p))
                                          for i, p in enumerate(pieces)] + [(CLOSE, s(h))])
        codes = {rid: status_of(body)[0] for rid, _, body in replies}
        got = [codes[i] for i in ids[:-1]]
        ok = got.index(4)
        assert 0 < ok and set(got[ok:]) == {4}, got
        assert codes[ids[-1]] == 0
        assert (small / "x").read_bytes()[:ok * 65536] == b"".join(pieces[:ok])
    finally:
        subprocess.run(["umount", "-l", str(small)])


# Stands between sshfs and OpenSSH's sftp-server and holds every data reply back for
# a while: a file system whose reads are slow.
SLOW_SFTP = """#!/usr/bin/python3
import subprocess, sys, threading, time
server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def up():
    while chunk := sys.stdin.buffer.read1(65536):
        server.stdin.write(chunk)
        server.stdin.flush()
    server.stdin.close()
threading.Thread(target=up, daemon=True).start()
def exact(n):
    b = b""
    while len(b) < n:
        more = server.stdout.read(n - len(b))
        if not more:
            sys.exit(0)
        b += more
    return b
while True:
    head = exact(5)
    body = exact(int.from_bytes(head[:4], "big") - 1)
    if head[4] == 103:
        time.sleep(%(delay)s)
    sys.stdout.buffer.write(head + body)
    sys.stdout.buffer.flush()
"""


def mount_slow(tmp_path, tree, at, delay):
    """Mounts `tree` at `at` through sshfs and OpenSSH's sftp-server, every data reply
    held back `delay` seconds: a file system that is no local disk."""
    if not os.access(OPENSSH_SFTP_SERVER, os.X_OK) or not os.path.exists("/dev/fuse"):
        pytest.skip("OpenSSH's sftp-server or /dev/fuse is missing")
    tree.mkdir()
    at.mkdir()
    proxy = tmp_path / "slow-sftp"
    proxy.write_text(SLOW_SFTP % {"delay": delay})
    proxy.chmod(0o755)
    r = subprocess.run(["sshfs", "-o", f"ssh_command={proxy}", "-o", "direct_io", f"x:{tree}", str(at)],
                       capture_output=True, timeout=60)
    if r.returncode != 0:
        pytest.skip(f"cannot mount here: {r.stderr!r}")


def test_writes_in_flight_to_a_file_on_no_local_disk_land_whole(hostexec, raw, tmp_path):
    """Such writes are made on the blocking pool while the next requests are read
    into the buffer their bytes came from."""
    tree, far = tmp_path / "far-tree", hostexec.work / "far"
    mount_slow(tmp_path, tree, far, 0)
    try:
        h = raw.handle(OPEN, s("far/written") + struct.pack(">II", W | CREAT, 0))
        pieces = [os.urandom(40000) for _ in range(24)]
        replies, ids = send_at_once(raw, [(WRITE, s(h) + struct.pack(">Q", i * 40000) + s(p))
                                          for i, p in enumerate(pieces)] + [(CLOSE, s(h))])
        assert [status_of(body)[0] for _, _, body in replies] == [0] * len(ids)
        assert (tree / "written").read_bytes() == b"".join(pieces)
    finally:
        subprocess.run(["fusermount3", "-u", "-z", str(far)], capture_output=True)


def test_a_slow_read_holds_up_nothing_else(hostexec, tmp_path):
    tree, slow = tmp_path / "slow-tree", hostexec.work / "slow"
    mount_slow(tmp_path, tree, slow, 3)
    data = os.urandom(200000)
    (tree / "big").write_bytes(data)
    try:
        raw = Raw(hostexec)
        h = raw.handle(OPEN, s("slow/big") + struct.pack(">II", R, 0))
        (hostexec.work / "quick").write_bytes(b"quick")
        q = raw.handle(OPEN, s("quick") + struct.pack(">II", R, 0))
        # The slow read, then a stat and a quick read, then the slow file's close.
        replies, ids = send_at_once(raw, [(READ, s(h) + struct.pack(">QI", 0, 65536)), (STAT, s(".")),
                                          (READ, s(q) + struct.pack(">QI", 0, 100)), (CLOSE, s(h))])
        assert [rid for rid, _, _ in replies] == [ids[1], ids[2], ids[0], ids[3]]
        assert replies[1][2][4:] == b"quick"
        assert replies[2][1] == 103 and replies[2][2][4:] == data[:65536]
        assert status_of(replies[3][2]) == (0, "Ok")
        raw.close()
        # A client that goes away with a slow read in flight: the server carries on.
        gone = Raw(hostexec)
        h = gone.handle(OPEN, s("slow/big") + struct.pack(">II", R, 0))
        body = struct.pack(">BI", READ, 99) + s(h) + struct.pack(">QI", 0, 65536)
        gone.send_raw(struct.pack(">I", len(body)) + body)
        gone.p.kill()
        gone.p.wait(timeout=30)
        fresh = Raw(hostexec)
        assert fresh.call(STAT, s("."))[0] == 105
        assert fresh.handle(OPEN, s("slow/big") + struct.pack(">II", R, 0)) == "h1"
        fresh.close()
        assert hostexec.proc.poll() is None
        assert "panic" not in hostexec.log().lower()
    finally:
        subprocess.run(["fusermount3", "-u", "-z", str(slow)], capture_output=True)
