"""The clipboard image bridge in the real client under a virtual display: images put
on the CLIPBOARD selection with xclip reach the selected VM's shared folder as
.clipboard/clip.png, once each, and what the VM may have planted there is never
written through."""
import contextlib
import json
import os
import stat
import subprocess

from desktop import running_client, wait_until, x_session
from vm_fixtures import corvane  # noqa: F401 (fixture)

VM_ID = "0000c11b"
MACHINE = "VELTO-" + VM_ID
WATCHING = "开始监视剪贴板里的图片"


def client_env(corvane):
    return {k: corvane.env[k] for k in ("SIM_CORVANE_HOME", "VELTO_TEST_CORVMANAGE")}


def write_state(data, share, selected=VM_ID):
    data.mkdir(parents=True, exist_ok=True)
    vm = {"id": VM_ID, "name": "clip box", "machine": MACHINE, "share_dir": str(share)}
    (data / "state.json").write_text(json.dumps({"server_url": "", "email": "", "vms": [vm], "selected": selected}))


def make_png(path, size, colour="red", *extra):
    subprocess.run(["convert", "-size", size, f"xc:{colour}", *extra, f"PNG32:{path}"], check=True, timeout=60)
    return path


def info(path, fmt):
    return subprocess.run(["identify", "-format", fmt, str(path)], capture_output=True, text=True, check=True,
                          timeout=60).stdout


class Clipboard:
    """This machine's clipboard on the test's display, owned by xclip."""

    def __init__(self, env):
        self.env = env
        self.owners = []

    def hold(self, png):
        """Puts the image on the clipboard until another one replaces it."""
        self.owners.append(subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "image/png", "-quiet", "-i",
                                             str(png)], env=self.env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))

    def offer_once(self, png):
        """Puts the image on the clipboard and waits until one reader has taken it; the
        clipboard is empty again afterwards."""
        owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "image/png", "-quiet", "-loops", "1",
                                  "-i", str(png)], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.owners.append(owner)
        wait_until("the client to read the clipboard", lambda: owner.poll() is not None)

    def close(self):
        for owner in self.owners:
            with contextlib.suppress(ProcessLookupError):
                owner.kill()
            owner.wait(timeout=30)


@contextlib.contextmanager
def display_with_clipboard():
    """A virtual display and its clipboard; yields both."""
    with x_session() as env:
        board = Clipboard(env)
        try:
            yield board, env
        finally:
            board.close()


def clip_lines(client):
    """The bridge's log lines (tag "clip"), without time, level and tag."""
    parts = [line.split(maxsplit=4) for line in client.log().splitlines()]
    return [p[4] for p in parts if len(p) == 5 and p[3] == "clip"]


def test_new_images_reach_the_share_once_and_a_transparent_one_arrives_opaque(corvane, tmp_path):
    corvane.run("_sim", "addvm", MACHINE, "--running")
    share = tmp_path / "share"
    # A selection that names no VM falls back to the first one.
    write_state(tmp_path / "data", share, selected="ffffffff")
    clip = share / ".clipboard" / "clip.png"
    first, second = make_png(tmp_path / "a.png", "30x20"), make_png(tmp_path / "b.png", "40x30", "green")
    clear = make_png(tmp_path / "c.png", "12x8", "blue", "-alpha", "set", "-channel", "A", "-evaluate", "set", "0",
                     "+channel")
    assert info(clear, "%[opaque]").lower() == "false"

    with display_with_clipboard() as (board, env):
        board.hold(first)
        with running_client(env, tmp_path, client_env(corvane)) as c:
            c.wait_for_log(WATCHING)
            board.offer_once(second)
            c.wait_for_log("剪贴板图片 40x30（0 KB）已转给虚拟机")
            assert info(clip, "%wx%h %[channels]") == "40x30 srgba"
            board.offer_once(second)
            board.offer_once(clear)
            c.wait_for_log("剪贴板图片 12x8（0 KB）已转给虚拟机")
            assert info(clip, "%wx%h %[opaque] %[fx:int(255*p{0,0}.r)],%[fx:int(255*p{0,0}.g)],%[fx:int(255*p{0,0}.b)]")\
                .lower() == "12x8 true 0,0,255"
            # The image held at the start was never sent, the second one only once.
            assert clip_lines(c) == [WATCHING, "剪贴板图片 40x30（0 KB）已转给虚拟机",
                                     "剪贴板图片 12x8（0 KB）已转给虚拟机"]
            assert sorted(os.listdir(share / ".clipboard")) == ["clip.png"]
            tasks = f"/proc/{c.proc.pid}/task"
            names = [open(f"{tasks}/{t}/comm").read().strip() for t in os.listdir(tasks)]
            assert names.count("clipbridge") == 1


def test_nothing_planted_in_the_share_is_written_through(corvane, tmp_path):
    corvane.run("_sim", "addvm", MACHINE, "--running")
    share, elsewhere = tmp_path / "share", tmp_path / "elsewhere"
    share.mkdir()
    elsewhere.mkdir()
    (share / ".clipboard").symlink_to(elsewhere)
    write_state(tmp_path / "data", share)
    images = [make_png(tmp_path / f"{n}.png", f"{10 + n}x10", "red") for n in range(2)]

    with display_with_clipboard() as (board, env), \
            running_client(env, tmp_path, client_env(corvane)) as c:
        c.wait_for_log(WATCHING)
        # A folder that is a link: three rounds fail, the third says so, and then the
        # image is left alone.
        board.hold(images[0])
        wait_until("the third failed write", lambda: [line for line in clip_lines(c)
                                                      if line.startswith("写入共享文件夹失败（试了 3 次）：")])
        assert os.listdir(elsewhere) == []

        # A real folder with a FIFO where the old temporary name was and clip.png a
        # link out of it: the link is replaced, neither is written through.
        (share / ".clipboard").unlink()
        (share / ".clipboard").mkdir()
        os.mkfifo(share / ".clipboard" / "clip.png.tmp")
        outside = elsewhere / "victim"
        outside.write_bytes(b"keep")
        (share / ".clipboard" / "clip.png").symlink_to(outside)
        board.offer_once(images[1])
        c.wait_for_log("剪贴板图片 11x10（0 KB）已转给虚拟机")
        clip = share / ".clipboard" / "clip.png"
        assert not clip.is_symlink() and info(clip, "%wx%h") == "11x10"
        assert outside.read_bytes() == b"keep"
        assert stat.S_ISFIFO(os.lstat(share / ".clipboard" / "clip.png.tmp").st_mode)
        assert sorted(os.listdir(share / ".clipboard")) == ["clip.png", "clip.png.tmp"]
        assert len([line for line in clip_lines(c) if line.startswith("写入共享文件夹失败")]) == 1


def test_an_image_for_a_stopped_vm_or_too_large_is_dropped_with_one_line(corvane, tmp_path):
    corvane.run("_sim", "addvm", MACHINE)
    share = tmp_path / "share"
    write_state(tmp_path / "data", share)
    small = make_png(tmp_path / "s.png", "16x9")
    huge = make_png(tmp_path / "h.png", "8193x10", "white")

    with display_with_clipboard() as (board, env), \
            running_client(env, tmp_path, client_env(corvane)) as c:
        c.wait_for_log(WATCHING)
        board.offer_once(small)
        c.wait_for_log("剪贴板图片 16x9 没有转给虚拟机：选中的虚拟机没在运行")
        corvane.run("_sim", "setstate", MACHINE, "running")
        # Copied again once the VM runs, the same image is not sent later.
        board.offer_once(small)
        board.offer_once(huge)
        c.wait_for_log("剪贴板图片 8193x10 太大或无法编码，没有转给虚拟机")
        assert clip_lines(c) == [
            WATCHING, "剪贴板图片 16x9 没有转给虚拟机：选中的虚拟机没在运行",
            "剪贴板图片 8193x10 太大或无法编码，没有转给虚拟机"]
        assert not (share / ".clipboard").exists()
