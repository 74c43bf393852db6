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
  random-ops DIR REF SEED STEPS
      STEPS random operations (seeded), each done below REF (a local
      folder, the model) and then below DIR: files written whole or through
      descriptors kept open across steps (pwrite, append, ftruncate, fsync,
      close), renames of files and folders over existing names, unlinks of
      open files, mkdir, rmdir, reads and listings compared with REF's. Every
      descriptor is closed at the end. Exits 1 at the first difference (an
      operation that worked on one side only, other bytes, other names),
      printing the steps so far
"""
import os
import random
import signal
import subprocess
import sys
import time
import traceback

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


class RandomOps:
    """The drive below |root| and the local folder |ref| in lockstep."""
    NAMES = ["a", "b", "c"]
    FOLDERS = ["d", "e"]

    def __init__(self, root, ref, seed):
        self.root, self.ref = root, ref
        self.random = random.Random(seed)
        self.open = []  # (drive fd, ref fd, relative path when opened)
        self.steps = []

    def folders(self):
        found = [""]
        for here, dirs, _ in os.walk(self.ref):
            rel = os.path.relpath(here, self.ref)
            found += [os.path.normpath(os.path.join(rel, d)) for d in dirs]
        return sorted(found)

    def files(self):
        found = []
        for here, _, names in os.walk(self.ref):
            rel = os.path.relpath(here, self.ref)
            found += [os.path.normpath(os.path.join(rel, n)) for n in names]
        return sorted(found)

    def both(self, what, op):
        """op(base) on REF, then on the drive: both work, or both fail."""
        self.steps.append(what)
        try:
            expected = op(self.ref)
        except OSError as error:
            expected = error
        try:
            got = op(self.root)
        except OSError as error:
            got = error
        if isinstance(expected, OSError) != isinstance(got, OSError):
            raise AssertionError("%s: the local folder gave %r, the drive %r" % (what, expected, got))
        return got

    def bytes(self):
        size = self.random.choice([1, 7, 50, 300, 4096, 70000])
        return bytes(self.random.randrange(97, 123) for _ in range(size))

    def step(self):
        roll = self.random.randrange(100)
        files, folders = self.files(), self.folders()
        pick = self.random.choice
        if roll < 15:
            path = os.path.join(pick(folders), pick(self.NAMES))
            data = self.bytes()
            def write(base):
                with open(os.path.join(base, path), "wb") as f:
                    f.write(data)
            self.both("write %s (%d bytes)" % (path, len(data)), write)
        elif roll < 25 and len(self.open) < 4:
            path = os.path.join(pick(folders), pick(self.NAMES))
            self.steps.append("open %s" % path)
            try:
                ref_fd = os.open(os.path.join(self.ref, path), os.O_RDWR | os.O_CREAT)
            except OSError:
                return
            self.open.append((os.open(os.path.join(self.root, path), os.O_RDWR | os.O_CREAT),
                              ref_fd, path))
        elif roll < 45 and self.open:
            fd, ref_fd, path = pick(self.open)
            size = os.fstat(ref_fd).st_size
            data = self.bytes()
            at = size if roll < 32 else self.random.randrange(size + 10)
            self.steps.append("pwrite %d bytes at %d (opened as %s)" % (len(data), at, path))
            os.pwrite(ref_fd, data, at)
            os.pwrite(fd, data, at)
        elif roll < 50 and self.open:
            fd, ref_fd, path = pick(self.open)
            size = self.random.randrange(os.fstat(ref_fd).st_size + 20)
            self.steps.append("ftruncate %d (opened as %s)" % (size, path))
            os.ftruncate(ref_fd, size)
            os.ftruncate(fd, size)
        elif roll < 54 and self.open:
            fd, ref_fd, path = pick(self.open)
            self.steps.append("fsync (opened as %s)" % path)
            os.fsync(fd)
        elif roll < 62 and self.open:
            entry = pick(self.open)
            self.open.remove(entry)
            self.steps.append("close (opened as %s)" % entry[2])
            self.compare_open(entry)
            os.close(entry[1])
            os.close(entry[0])
        elif roll < 72 and files:
            old = pick(files)
            new = os.path.join(pick(folders), pick(self.NAMES))
            self.both("mv %s %s" % (old, new),
                      lambda base: os.rename(os.path.join(base, old), os.path.join(base, new)))
        elif roll < 76 and len(folders) > 1:
            old = pick(folders[1:])
            new = os.path.join(pick(folders), pick(self.FOLDERS))
            self.both("mv %s/ %s/" % (old, new),
                      lambda base: os.rename(os.path.join(base, old), os.path.join(base, new)))
        elif roll < 82 and files:
            path = pick(files)
            self.both("rm %s" % path, lambda base: os.unlink(os.path.join(base, path)))
        elif roll < 87:
            parent = pick(folders)
            if "/" in parent:
                return
            path = os.path.join(parent, pick(self.FOLDERS))
            self.both("mkdir %s" % path, lambda base: os.mkdir(os.path.join(base, path)))
        elif roll < 90 and len(folders) > 1:
            path = pick(folders[1:])
            self.both("rmdir %s" % path, lambda base: os.rmdir(os.path.join(base, path)))
        elif roll < 95 and files:
            path = pick(files)
            def read(base):
                with open(os.path.join(base, path), "rb") as f:
                    return f.read()
            self.steps.append("cat %s" % path)
            if read(self.ref) != read(self.root):
                raise AssertionError("cat %s: other bytes on the drive" % path)
        else:
            folder = pick(folders)
            self.steps.append("ls %s" % folder)
            expected = sorted(os.listdir(os.path.join(self.ref, folder)))
            got = sorted(os.listdir(os.path.join(self.root, folder)))
            if expected != got:
                raise AssertionError("ls %s: %s on the drive, %s here" % (folder, got, expected))

    def compare_open(self, entry):
        fd, ref_fd, path = entry
        size = os.fstat(ref_fd).st_size
        if os.pread(ref_fd, size + 1, 0) != os.pread(fd, size + 1, 0):
            raise AssertionError("the file opened as %s reads other bytes on the drive" % path)

    def run(self, steps):
        try:
            for _ in range(steps):
                self.step()
            while self.open:
                entry = self.open.pop()
                self.steps.append("close (opened as %s)" % entry[2])
                self.compare_open(entry)
                os.close(entry[1])
                os.close(entry[0])
        except (AssertionError, OSError) as error:
            print("\n".join("  " + step for step in self.steps))
            print("FAILED: %s" % error)
            traceback.print_exc(file=sys.stdout)
            return 1
        return 0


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
    if command == "random-ops" and len(rest) == 4:
        return RandomOps(rest[0], rest[1], int(rest[2])).run(int(rest[3]))
    if command == "hold-open" and len(rest) >= 3 and len(rest) % 2 == 1:
        pairs = list(zip(rest[3::2], rest[4::2]))
        return hold_open(rest[0], rest[1], float(rest[2]), pairs)
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
