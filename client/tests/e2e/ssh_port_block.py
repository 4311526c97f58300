"""A range of host ports of its own for the SSH forwards of this test process's VMs.

Each client picks a VM's forward from the first free port of its range, knowing only
its own VMs. Tests running side by side would all start at the same port, and two of
them could take it between the check and the forward; one client would then reach
the other test's VM. Importing this module gives the process a block of its own
(held by a lock for the process's life) and hands it to every client started from
this environment."""
import fcntl
import os

LOCKS = "/tmp/velto-e2e-ssh-ports"
FIRST, WIDTH, BLOCKS = 10000, 200, 100  # 10000-29999, below the system's ephemeral ports


def _take_block():
    os.makedirs(LOCKS, mode=0o700, exist_ok=True)
    for n in range(BLOCKS):
        fd = os.open(os.path.join(LOCKS, str(n)), os.O_CREAT | os.O_RDWR | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        return fd, FIRST + n * WIDTH
    raise RuntimeError("every SSH port block is held by another test process")


if "VELTO_TEST_FIRST_SSH_PORT" not in os.environ:
    _lock, _first = _take_block()
    os.environ["VELTO_TEST_FIRST_SSH_PORT"] = str(_first)
