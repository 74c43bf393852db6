#!/usr/bin/env python3
"""What the write tests of korvo mount do through the kernel that the shell
tools cannot: read the upload state of the drive's files (the extended
attribute user.korvo.state), act at a given state, write and fsync, hold a
file open while another client changes its object.

usage: korvo_mount_probe.py COMMAND ARGS...
  wait-synced ROOT SECONDS
      polls every file below ROOT until each reads "synced"; exits 1 at the
      deadline or when a file reads "failed: ...", printing every file not
      synced with its state ("PATH: STATE" lines)
  kill-at STATE PATH PID SECONDS
      polls PATH's state (PATH may not exist yet); once it reads STATE,
      sends SIGKILL to PID. Exits 1 (printing the states seen) when STATE did
      not come before the deadline, or "synced" or a state that cannot be
      read came first
  fsync-write PATH OFFSET DATA_FILE [TRUNCATE] -- COMMAND...
      opens PATH (created when missing), sets its size to TRUNCATE when
      given, writes DATA_FILE's bytes at OFFSET ("append": at the end, the
      file opened with O_APPEND), fsyncs, then, the file still open, runs
      COMMAND and exits with its status
  write-files DIR REF COUNT STOP_AT READY
      writes COUNT small files DIR/fNNN, each closed and then copied to
      REF/fNNN; file STOP_AT is opened and half written, then READY is made
      and the writer sleeps (until it is killed)
  save PATH DATA_FILE
      saves as editors do: DATA_FILE's bytes to a new file beside PATH,
      fsync, then renamed over PATH
  hold-open READY GO SECONDS [PATH DATA_FILE]...
      opens each PATH read-write, reads it whole, replaces its content by
      DATA_FILE's bytes, makes READY, waits for GO to exist, then closes
"""
import os
import signal
import subprocess
import sys
import time

STATE = "user.korvo.state"


def state_of(path):
    """The state, or "(getxattr: CAUSE)" when it cannot be read."""
    try:
        return os.getxattr(path, STATE).decode("utf-8", "replace")
    except OSError as error:
        return "(getxattr: %s)" % error.strerror


def wait_synced(root, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = {}
        for folder, _, files in os.walk(root):
            for name in files:
                path = os.path.join(folder, name)
                state = state_of(path)
                if state == "(getxattr: No such file or directory)":
                    continue  # Gone since it was listed.
                if state != "synced":
                    left[os.path.relpath(path, root)] = state
        # A state that cannot be read will not turn into "synced" either.
        failed = any(state.startswith(("failed", "(getxattr")) for state in left.values())
        if not left:
            return 0
        if failed or time.monotonic() > deadline:
            for path in sorted(left):
                print("%s: %s" % (path, left[path]))
            return 1
        time.sleep(0.1)


def kill_at(wanted, path, pid, seconds):
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        state = state_of(path)
        if not seen or seen[-1] != state:
            seen.append(state)
        if state == wanted:
            os.kill(pid, signal.SIGKILL)
            return 0
        if state == "synced" or (state.startswith("(getxattr") and "No such file" not in state):
            break
        time.sleep(0.002)
    print("states seen: %s" % ", ".join(seen))
    return 1


def fsync_write(path, offset, data_file, truncate, command):
    with open(data_file, "rb") as f:
        data = f.read()
    flags = os.O_WRONLY | os.O_CREAT
    if offset == "append":
        flags |= os.O_APPEND
    fd = os.open(path, flags, 0o644)
    try:
        if truncate is not None:
            os.ftruncate(fd, truncate)
        if offset == "append":
            os.write(fd, data)
        else:
            os.pwrite(fd, data, int(offset))
        os.fsync(fd)
        return subprocess.call(command)
    finally:
        os.close(fd)


def save(path, data_file):
    with open(data_file, "rb") as f:
        data = f.read()
    temporary = os.path.join(os.path.dirname(path) or ".",
                             ".%s.swp" % os.path.basename(path))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, path)
    return 0


def content_of(index):
    return (("file %d " % index) * (index * 37 % 300 + 1)).encode()


def write_files(folder, ref, count, stop_at, ready):
    for index in range(count):
        name = "f%03d" % index
        data = content_of(index)
        fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        if index == stop_at:
            os.write(fd, data[: len(data) // 2])
            open(ready, "w").close()
            time.sleep(600)
        os.write(fd, data)
        os.close(fd)
        with open(os.path.join(ref, name), "wb") as f:
            f.write(data)
    return 0


def hold_open(ready, go, seconds, pairs):
    fds = []
    for path, data_file in pairs:
        with open(data_file, "rb") as f:
            data = f.read()
        fd = os.open(path, os.O_RDWR)
        while os.read(fd, 1 << 20):
            pass
        os.ftruncate(fd, 0)
        os.pwrite(fd, data, 0)
        fds.append(fd)
    open(ready, "w").close()
    deadline = time.monotonic() + seconds
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.01)
    for fd in fds:
        os.close(fd)
    return 0 if os.path.exists(go) else 1


def main(args):
    if not args:
        sys.exit(__doc__)
    command, rest = args[0], args[1:]
    if command == "wait-synced" and len(rest) == 2:
        return wait_synced(rest[0], float(rest[1]))
    if command == "kill-at" and len(rest) == 4:
        return kill_at(rest[0], rest[1], int(rest[2]), float(rest[3]))
    if command == "fsync-write" and "--" in rest:
        split = rest.index("--")
        head, tail = rest[:split], rest[split + 1:]
        if len(head) in (3, 4) and tail:
            truncate = int(head[3]) if len(head) == 4 else None
            return fsync_write(head[0], head[1], head[2], truncate, tail)
    if command == "write-files" and len(rest) == 5:
        return write_files(rest[0], rest[1], int(rest[2]), int(rest[3]), rest[4])
    if command == "save" and len(rest) == 2:
        return save(rest[0], rest[1])
    if command == "hold-open" and len(rest) >= 3 and len(rest) % 2 == 1:
        pairs = list(zip(rest[3::2], rest[4::2]))
        return hold_open(rest[0], rest[1], float(rest[2]), pairs)
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
