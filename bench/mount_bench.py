#!/usr/bin/env python3
"""korvo mount against the raw S3 commands, s3fs and rclone mount, side by
side on one s3rver bucket.

usage: bench/mount_bench.py [BUILD_DIR] [--only read|write] [--keys N] [--mib N]
                            [--reps N] [--files N] [--seq-mib N] [--kill-mib N]

By default the read measures (1-6) run, then the write measures (7-10);
--only read or --only write runs one side alone. Each measure works on a
prefix of its own in the one bucket.

Read measures (the patched s3rver fork over HTTPS, started for the run; the
request counts come from its access log):
1. cold `ls -l` of a folder of --keys keys (10,000): `korvo s3 ls` (the raw
   listing), korvo mount, s3fs, rclone mount with and without
   --use-server-modtime; HEAD requests of each. Goal: korvo mount <= 1.1x
   the raw listing, 0 HEAD.
2. warm `ls -l` of the same folder: korvo mount and rclone mount. Goal:
   <= 0.3 s and faster than rclone.
3. sequential read of a --mib MiB object (256; `dd bs=1M`, page cache
   dropped, a fresh mount): `korvo s3 get`, korvo mount, s3fs, rclone
   mount. Goal: >= 0.9x `korvo s3 get`, faster than both peers.
4. time to first byte (`head -c 1`, cold): korvo mount, s3fs, rclone; the
   GETs korvo sent for it. Goal: one GET, faster than both.
5. resident memory the mount's process gains per listed entry (after the
   cold `ls -l`): korvo, s3fs, rclone. Goal: <= 300 bytes.
6. `stat` of one file of a listed folder, repeated from one process for a
   second. Goal: >= 100,000 per second.

Write measures, on the same server and bucket; korvo mount with
--write-back 0, s3fs, rclone mount with --vfs-cache-mode writes (its default
--vfs-write-back 5s, and "rclone-wb0" with --vfs-write-back 0s); "in the
bucket" is polled with boto3 listings (about every 0.1 s plus a listing):
7. create --files (1,000) files of 4 KiB from a Python loop (open, write,
   close each): the acknowledged rate (files/s until the loop ends) and the
   time until all are listed. Reference: `korvo s3 put` of each file (one
   process per file) and `korvo s3 put -r` of the folder. Goal: korvo's
   acknowledged rate >= rclone's (default write-back); korvo's all-in-bucket
   time <= 1.1x the one-by-one `korvo s3 put`.
8. `dd bs=1M conv=fsync` of a --seq-mib (256) MiB file, and the time until
   the object has its size; the object's MD5 is checked. Reference: `korvo
   s3 put` of the file. Goal: korvo <= 1.1x korvo s3 put, faster than s3fs.
9. `mv` of a folder of --files keys (put with boto3, with a folder marker)
   on a fresh mount, and the time until every key is below the new prefix
   and none below the old one: korvo, s3fs, rclone. Goal: faster than both.
10. 100 files of 4 KiB and a --kill-mib (200) MiB file written and closed,
   the mount's process SIGKILLed (korvo: once the big file's
   user.korvo.state reads "uploading" and 10 of its part PUTs have reached
   the server; peers: 1 s after its close (s3fs's close returns only once
   the file is uploaded, so nothing of it is in flight); rclone
   with --vfs-write-back 0s, so that its upload runs), `fusermount3 -u`, the
   same mount again (korvo: the same --cache-dir), then up to 180 s for every
   closed file to be in the bucket with its bytes: files lost, multipart
   uploads left unfinished (ListMultipartUploads), and the part PUTs of the
   big file after the remount against the parts started before the kill.
   Goal for korvo: 0 lost, 0 orphaned, parts sent again <= its 4 in flight.
Every mount is undone at the end, also on failure.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import s3_bench_support as support


def sh(command, env=None, check=True):
    return subprocess.run(command, shell=True, env=env, check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def mounted(mnt):
    with open("/proc/mounts") as f:
        return any(line.split()[1] == mnt for line in f)


def wait_mounted(mnt, process=None, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if mounted(mnt):
            return True
        if process is not None and process.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def unmount(mnt):
    if mounted(mnt):
        sh("fusermount3 -u '%s' 2>/dev/null || fusermount -u '%s' 2>/dev/null || "
           "fusermount3 -uz '%s'" % (mnt, mnt, mnt), check=False)
    for _ in range(200):
        if not mounted(mnt):
            return
        time.sleep(0.05)


def drop_caches():
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError:
        pass


def rss_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def timed(command, env=None):
    start = time.monotonic()
    out = sh(command, env=env)
    return time.monotonic() - start, out.stdout


# What the write measures ask the bucket, answered by one long-lived process
# of the image's Python (boto3), so that a poll costs a listing, not a start-up.
POLLER = r'''
import hashlib, json, sys, time
sys.path.insert(0, sys.argv[1])
import s3_tool
s3 = s3_tool.client()
bucket = sys.argv[2]


def listing(prefix):
    keys = {}
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for item in page.get("Contents", []):
            keys[item["Key"]] = (item["Size"], item["ETag"].strip('"'))
    return keys


def md5(key):
    digest = hashlib.md5()
    body = s3.get_object(Bucket=bucket, Key=key)["Body"]
    for chunk in iter(lambda: body.read(1 << 20), b""):
        digest.update(chunk)
    return digest.hexdigest()


def wait(want, gone, sizes, seconds):
    """Until every prefix of |want| holds that many keys, no key starts with a
    prefix of |gone| (folder markers not counted in either) and every key of |sizes|
    has its size: the monotonic time then, or None at the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        state, ok = {}, True
        try:
            for prefix, count in want.items():
                n = sum(1 for k in listing(prefix) if not k.endswith("/"))
                state[prefix] = n
                ok = ok and n >= count
            for prefix in gone:
                n = sum(1 for k in listing(prefix) if not k.endswith("/"))
                state[prefix] = n
                ok = ok and n == 0
            for key, size in sizes.items():
                found = listing(key).get(key)
                state[key] = found[0] if found else None
                ok = ok and found is not None and found[0] == size
        except Exception as error:
            state["error"], ok = repr(error), False
        if ok:
            return {"at": time.monotonic(), "state": state}
        if time.monotonic() > deadline:
            return {"at": None, "state": state}
        time.sleep(0.1)


def check(prefix, expected):
    """The keys of |expected| ({key: md5}) missing below |prefix| or holding other bytes."""
    keys = listing(prefix)
    lost = []
    for key, digest in expected.items():
        if key not in keys or (keys[key][1] != digest and md5(key) != digest):
            lost.append(key)
    return lost


def keys(prefix):
    return sorted(listing(prefix))


def uploads(prefix):
    found = []
    for page in s3.get_paginator("list_multipart_uploads").paginate(Bucket=bucket, Prefix=prefix):
        found += [[u["Key"], u["UploadId"]] for u in page.get("Uploads", [])]
    return found


print("ready", flush=True)
for line in sys.stdin:
    request = json.loads(line)
    try:
        answer = {"ok": globals()[request.pop("op")](**request)}
    except Exception as error:
        answer = {"error": repr(error)}
    print(json.dumps(answer), flush=True)
'''


class Store:
    """The bucket as an independent client (boto3) sees it."""

    def __init__(self, env, bucket, processes):
        self.process = subprocess.Popen(
            [support.image_python(), "-c", POLLER, os.path.join(support.ROOT, "tests", "support"),
             bucket], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(self.process)
        if self.process.stdout.readline().strip() != "ready":
            sys.exit("the bucket's poller did not start")

    def call(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        if "error" in answer:
            raise RuntimeError("poller: " + answer["error"])
        return answer["ok"]

    def wait(self, want=None, gone=(), sizes=None, seconds=300):
        answer = self.call(op="wait", want=want or {}, gone=list(gone), sizes=sizes or {},
                           seconds=seconds)
        return answer["at"], answer["state"]

    def check(self, prefix, expected):
        return self.call(op="check", prefix=prefix, expected=expected)

    def uploads(self, prefix):
        return self.call(op="uploads", prefix=prefix)

    def md5(self, key):
        return self.call(op="md5", key=key)

    def keys(self, prefix):
        return self.call(op="keys", prefix=prefix)


FILES = support.arg("--files", 1000)
SMALL = 4096
SEQ_MIB = support.arg("--seq-mib", 256)
KILL_FILES = 100
KILL_BIG = support.arg("--kill-mib", 200) << 20
KILL_PARTS = 10
TRANSFERS = 4  # korvo mount's default --transfers: its parts in flight at most


def write_measures(w):
    """Measures 7-10 (see the head of this file); |w| holds main's mount helpers."""
    store = Store(w.env, w.bucket, w.processes)
    ca = ["--proxy-mode", "none", "--ca-file", w.server["ca"]]
    problems = []

    def korvo_w(mnt):
        return w.mount_korvo(mnt, ["--write-back", "0"], "wcache", "korvo-w.err")

    def rclone_w(mnt):
        return w.mount_rclone(mnt, ["--vfs-cache-mode", "writes"])

    def rclone_w0(mnt):
        return w.mount_rclone(mnt, ["--vfs-cache-mode", "writes", "--vfs-write-back", "0s"])

    drives = [("korvo", korvo_w), ("s3fs", w.mount_s3fs), ("rclone", rclone_w),
              ("rclone-wb0", rclone_w0)]

    def finish(name, mnt, process):
        unmount(mnt)
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            problems.append("%s: still running 120 s after its unmount (killed)" % name)
            process.kill()
            process.wait()
        if process.returncode not in (0, -9):
            problems.append("%s: exit status %s after its unmount" % (name, process.returncode))

    r = {name: {} for name, _ in drives}
    r["put"] = {}

    # 7: 1,000 files of 4 KiB.
    local = os.path.join(w.run_dir, "files")
    os.makedirs(local)
    body = os.urandom(SMALL)
    for i in range(FILES):
        with open(os.path.join(local, "f%04d" % i), "wb") as f:
            f.write(body)
    start = time.monotonic()
    for i in range(FILES):
        subprocess.run([w.korvo, "s3", "put", "bench", os.path.join(local, "f%04d" % i),
                        "w1-put/f%04d" % i] + ca, env=w.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r["put"]["create_one"] = time.monotonic() - start
    start = time.monotonic()
    subprocess.run([w.korvo, "s3", "put", "-r", "bench", local, "w1-putr"] + ca, env=w.env,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r["put"]["create_r"] = time.monotonic() - start
    at, state = store.wait(want={"w1-put/": FILES, "w1-putr/": FILES}, seconds=10)
    if at is None:
        problems.append("korvo s3 put: not all 1,000 files in the bucket: %s" % state)
    print("korvo s3 put of %d files of 4 KiB: one by one %.3f s, put -r %.3f s" %
          (FILES, r["put"]["create_one"], r["put"]["create_r"]), flush=True)
    for name, mount in drives:
        mnt, process = w.fresh("w-" + name, mount)
        prefix = "w1-%s/" % name
        folder = os.path.join(mnt, prefix)
        os.mkdir(folder)
        start = time.monotonic()
        for i in range(FILES):
            with open(os.path.join(folder, "f%04d" % i), "wb") as f:
                f.write(body)
        acked = time.monotonic()
        at, state = store.wait(want={prefix: FILES}, seconds=300)
        r[name]["ack_rate"] = FILES / (acked - start)
        r[name]["all_in"] = at - start if at else None
        if at is None:
            problems.append("%s: 1,000 files: only %s in the bucket after 300 s" % (name, state))
        print("%-10s create %d files: acknowledged %.0f files/s (%.3f s), all in the bucket "
              "after %s s" % (name, FILES, r[name]["ack_rate"], acked - start,
                              "%.3f" % r[name]["all_in"] if at else "-"), flush=True)
        finish(name, mnt, process)

    # 8: sequential write of 256 MiB.
    src = os.path.join(w.run_dir, "seq.bin")
    sh("head -c %d /dev/urandom >'%s'" % (SEQ_MIB << 20, src))
    with open(src, "rb") as f:
        src_md5 = hashlib.md5(f.read()).hexdigest()
    start = time.monotonic()
    subprocess.run([w.korvo, "s3", "put", "bench", src, "w2-put/seq.bin"] + ca, env=w.env,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r["put"]["seq"] = time.monotonic() - start
    print("korvo s3 put of %d MiB: %.3f s" % (SEQ_MIB, r["put"]["seq"]), flush=True)
    for name, mount in drives:
        mnt, process = w.fresh("w-" + name, mount)
        prefix = "w2-%s/" % name
        os.mkdir(os.path.join(mnt, prefix))
        start = time.monotonic()
        dd = sh("dd if='%s' of='%s/%sseq.bin' bs=1M conv=fsync status=none" %
                (src, mnt, prefix), check=False)
        written = time.monotonic()
        if dd.returncode != 0:
            problems.append("%s: dd failed: %s" % (name, dd.stderr.decode().strip()))
        at, state = store.wait(sizes={prefix + "seq.bin": SEQ_MIB << 20}, seconds=300)
        r[name]["dd"] = written - start
        r[name]["seq_in"] = at - start if at else None
        if at is None:
            problems.append("%s: %d MiB file not in the bucket after 300 s: %s" %
                            (name, SEQ_MIB, state))
        elif store.md5(prefix + "seq.bin") != src_md5:
            problems.append("%s: the %d MiB object differs from the file" % (name, SEQ_MIB))
        print("%-10s dd %d MiB conv=fsync %.3f s, in the bucket after %s s" %
              (name, SEQ_MIB, r[name]["dd"],
               "%.3f" % r[name]["seq_in"] if at else "-"), flush=True)
        finish(name, mnt, process)

    # 9: rename of a folder of 1,000 files.
    for name, mount in drives[:3]:
        prefix = "w3-%s/" % name
        subprocess.run([support.image_python(), support.S3_TOOL, "put-many", w.bucket,
                        prefix + "a/k", str(FILES), "100", "--then", "put-bytes", w.bucket,
                        prefix + "a/", ""], env=w.env, check=True, stdout=subprocess.DEVNULL)
        mnt, process = w.fresh("w-" + name, mount)
        start = time.monotonic()
        mv = sh("mv '%s/%sa' '%s/%sb'" % (mnt, prefix, mnt, prefix), check=False)
        moved = time.monotonic()
        if mv.returncode != 0:
            problems.append("%s: mv failed: %s" % (name, mv.stderr.decode().strip()))
        at, state = store.wait(want={prefix + "b/": FILES}, gone=[prefix + "a/"], seconds=300)
        r[name]["mv"] = moved - start
        r[name]["mv_in"] = at - start if at else None
        if at is None:
            problems.append("%s: rename not done in the bucket after 300 s: %s" % (name, state))
        left = store.keys(prefix + "a/")
        if left:
            problems.append("%s: left below the old prefix after the rename: %s" %
                            (name, " ".join(left[:5])))
        print("%-10s mv of a folder of %d files: %.3f s, done in the bucket after %s s%s" %
              (name, FILES, r[name]["mv"], "%.3f" % r[name]["mv_in"] if at else "-",
               "; left below the old prefix: %s" % " ".join(left[:5]) if left else ""),
              flush=True)
        finish(name, mnt, process)

    # 10: SIGKILL while the big file uploads, then a mount again.
    big = os.path.join(w.run_dir, "kill.bin")
    sh("head -c %d /dev/urandom >'%s'" % (KILL_BIG, big))
    with open(big, "rb") as f:
        big_md5 = hashlib.md5(f.read()).hexdigest()
    smalls = {"f%03d" % i: os.urandom(SMALL) for i in range(KILL_FILES)}

    def korvo_k(err):
        return lambda mnt: w.mount_korvo(mnt, ["--write-back", "0"], "kcache", err)

    kill_drives = [("korvo", korvo_k("korvo-k1.err"), korvo_k("korvo-k2.err")),
                   ("s3fs", w.mount_s3fs, w.mount_s3fs),
                   ("rclone-wb0", rclone_w0, rclone_w0)]
    for name, mount, remount in kill_drives:
        prefix = "w4-%s/" % name
        expected = {prefix + k: hashlib.md5(v).hexdigest() for k, v in smalls.items()}
        expected[prefix + "big.bin"] = big_md5
        mnt, process = w.fresh("k-" + name, mount)
        folder = os.path.join(mnt, prefix)
        os.mkdir(folder)
        w.log.mark()
        for k, v in smalls.items():
            with open(os.path.join(folder, k), "wb") as f:
                f.write(v)
        with open(big, "rb") as s, open(os.path.join(folder, "big.bin"), "wb") as d:
            shutil.copyfileobj(s, d, 1 << 20)
        closed = time.monotonic()
        seen = []
        if name == "korvo":
            deadline = closed + 60
            while time.monotonic() < deadline:
                try:
                    state = os.getxattr(os.path.join(folder, "big.bin"),
                                        "user.korvo.state").decode()
                except OSError as error:
                    state = "error " + error.strerror
                if not seen or seen[-1] != state:
                    seen.append(state)
                if state.startswith("uploading"):
                    break
                time.sleep(0.01)
            else:
                problems.append("korvo: the big file's state never read uploading: %s" % seen)
            # Killed at "uploading" alone, no part would have been sent yet:
            # wait until KILL_PARTS part PUTs of the big file have arrived, so
            # that some parts are complete and others in flight.
            deadline = time.monotonic() + 30
            while (time.monotonic() < deadline and
                   len(support.requests_for(support.log_lines(w.log), w.bucket,
                                    prefix + "big.bin")["parts"]) < KILL_PARTS):
                time.sleep(0.005)
        else:
            time.sleep(max(0.0, closed + 1 - time.monotonic()))
        process.kill()
        process.wait()
        killed_after = time.monotonic() - closed
        before = support.requests_for(support.log_lines(w.log), w.bucket, prefix + "big.bin")
        unmount(mnt)
        w.log.mark()
        mnt, process = w.fresh("k-" + name, remount)
        remounted = time.monotonic()
        lost = list(expected)
        while time.monotonic() < remounted + 180:
            try:
                lost = store.check(prefix, expected)
            except RuntimeError as error:
                problems.append("%s: %s" % (name, error))
            if not lost:
                break
            time.sleep(0.5)
        recovered = time.monotonic() - remounted
        time.sleep(1)
        orphans = store.uploads(prefix)
        after = support.requests_for(support.log_lines(w.log), w.bucket, prefix + "big.bin")
        all_parts = before["parts"] + after["parts"]
        re_sent = [p for p in after["parts"] if p in before["parts"]]
        r[name]["kill"] = {
            "lost": len(lost), "orphans": len(orphans), "recovered": recovered if not lost
            else None, "parts": max(all_parts) if all_parts else 0,
            "before": sorted(set(before["parts"])), "after": len(after["parts"]),
            "re_sent": len(re_sent), "puts_after": after["puts"], "puts_before": before["puts"],
            "initiated_after": after["initiated"], "states": seen,
            "killed_after": killed_after}
        if name == "korvo":
            with open(os.path.join(w.run_dir, "korvo-k2.err")) as f:
                r[name]["kill"]["resume"] = [l.strip() for l in f if "resuming" in l]
        k = r[name]["kill"]
        print("%-10s kill %.2f s after close (states %s): lost %d (%s), orphaned uploads %d, "
              "all back after %s s; big file: %d parts, %d started before the kill, %d part "
              "PUTs after the remount (%d re-sent), whole PUTs %d before / %d after, %d "
              "uploads started after%s" %
              (name, killed_after, seen or "-", k["lost"], ",".join(sorted(lost))[:200] or "-",
               k["orphans"], "%.1f" % recovered if not lost else "-", k["parts"],
               len(k["before"]), k["after"], k["re_sent"], k["puts_before"], k["puts_after"],
               k["initiated_after"], "; " + " ".join(k.get("resume", [])) if name == "korvo"
               else ""), flush=True)
        finish(name, mnt, process)

    def num(value, form="%.3f"):
        return form % value if value is not None else "-"

    def ratio(a, b):
        return "%.2f" % (a / b) if a is not None and b else "-"

    kv, s3fs_, rc, rc0, put = (r["korvo"], r["s3fs"], r["rclone"], r["rclone-wb0"], r["put"])
    print("\nwrite measure | korvo mount | korvo s3 put | s3fs | rclone (writes) | "
          "rclone (writes, --vfs-write-back 0s)")
    print("create %d x 4 KiB, acknowledged (files/s) | %.0f | - | %.0f | %.0f | %.0f" %
          (FILES, kv["ack_rate"], s3fs_["ack_rate"], rc["ack_rate"], rc0["ack_rate"]))
    print("create %d x 4 KiB, all in the bucket (s) | %s | %.3f one by one, %.3f put -r | "
          "%s | %s | %s" % (FILES, num(kv["all_in"]), put["create_one"], put["create_r"],
                            num(s3fs_["all_in"]), num(rc["all_in"]), num(rc0["all_in"])))
    print("  korvo acknowledged / rclone: %s (goal >= 1); korvo all in / one-by-one put: %s "
          "(goal <= 1.1); / put -r: %s" %
          (ratio(kv["ack_rate"], rc["ack_rate"]), ratio(kv["all_in"], put["create_one"]),
           ratio(kv["all_in"], put["create_r"])))
    print("dd %d MiB conv=fsync (s) | %.3f | %.3f | %.3f | %.3f | %.3f" %
          (SEQ_MIB, kv["dd"], put["seq"], s3fs_["dd"], rc["dd"], rc0["dd"]))
    print("  ... in the bucket (s) | %s | %.3f | %s | %s | %s" %
          (num(kv["seq_in"]), put["seq"], num(s3fs_["seq_in"]), num(rc["seq_in"]),
           num(rc0["seq_in"])))
    print("  korvo / korvo s3 put: %s (goal <= 1.1); korvo / s3fs: %s (goal < 1)" %
          (ratio(kv["dd"], put["seq"]), ratio(kv["dd"], s3fs_["dd"])))
    print("mv of a folder of %d files (s) | %.3f | - | %.3f | %.3f | -" %
          (FILES, kv["mv"], s3fs_["mv"], rc["mv"]))
    print("  ... done in the bucket (s) | %s | - | %s | %s | -" %
          (num(kv["mv_in"]), num(s3fs_["mv_in"]), num(rc["mv_in"])))
    print("  korvo / s3fs: %s, korvo / rclone: %s (goal < 1 both, in the bucket)" %
          (ratio(kv["mv_in"], s3fs_["mv_in"]), ratio(kv["mv_in"], rc["mv_in"])))
    kk, sk, rk = kv["kill"], s3fs_["kill"], rc0["kill"]
    print("SIGKILL + remount: closed files lost | %d | - | %d | - | %d" %
          (kk["lost"], sk["lost"], rk["lost"]))
    print("  orphaned multipart uploads | %d | - | %d | - | %d" %
          (kk["orphans"], sk["orphans"], rk["orphans"]))
    print("  part PUTs of the big file after the remount / its parts | %d / %d | - | %d / %d"
          " | - | %d / %d" % (kk["after"], kk["parts"], sk["after"], sk["parts"],
                              rk["after"], rk["parts"]))
    print("  whole PUTs of the big file before the kill / after the remount | %d / %d | - | "
          "%d / %d | - | %d / %d" % (kk["puts_before"], kk["puts_after"], sk["puts_before"],
                                     sk["puts_after"], rk["puts_before"], rk["puts_after"]))
    print("  parts sent again after the remount | %d (goal <= %d in flight) | - | %d | - | %d" %
          (kk["re_sent"], TRANSFERS, sk["re_sent"], rk["re_sent"]))
    print("  all back in the bucket after the remount (s) | %s | - | %s | - | %s" %
          (num(kk["recovered"], "%.1f"), num(sk["recovered"], "%.1f"),
           num(rk["recovered"], "%.1f")))
    for problem in problems:
        print("problem: " + problem)



class W:
    def __init__(self, **values):
        self.__dict__.update(values)


def main():
    build = support.build_dir()
    keys = support.arg("--keys", 10000)
    mib = support.arg("--mib", 256)
    reps = support.arg("--reps", 2)
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
    if only not in (None, "read", "write"):
        sys.exit("--only takes read or write")
    do_read, do_write = only != "write", only != "read"
    korvo = os.path.join(build, "tools", "korvo")
    run_dir = os.path.abspath(tempfile.mkdtemp(prefix="mount-bench-", dir=build))
    home = os.path.join(run_dir, "home")
    os.makedirs(home)
    mounts = []
    processes = []
    try:
        server = support.start("s3rver", run_dir)
        env, rclone_env = support.environments(server, home)
        url = "https://127.0.0.1:%d" % server["ports"][0]
        bucket = "bench-mount"
        log = support.Log(os.path.join(run_dir, "servers", "s3rver", "access.log"), bucket)
        support.make_bucket(bucket, env)
        if do_read:
            print("filling %s: %d keys and a %d MiB object..." % (bucket, keys, mib), flush=True)
            subprocess.run([support.image_python(), support.S3_TOOL, "put-many", bucket,
                            "many/k", str(keys), "100"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            big = os.path.join(run_dir, "big.bin")
            sh("head -c %d /dev/urandom >'%s'" % (mib << 20, big))
            subprocess.run([support.image_python(), support.S3_TOOL, "put", bucket, "big.bin",
                            big], env=env, check=True, stdout=subprocess.DEVNULL)
        support.add_account(korvo, "bench", server, bucket, env)
        passwd = os.path.join(run_dir, "s3fs.passwd")
        with open(os.open(passwd, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("%s:%s\n" % (server["access_key"], server["secret_key"]))
        network = "--proxy-mode none --ca-file '%s'" % server["ca"]

        def mount_korvo(mnt, extra=(), cache="cache", err="korvo.err"):
            p = subprocess.Popen([korvo, "mount", "bench", mnt, "--cache-dir",
                                  os.path.join(run_dir, cache), "--proxy-mode", "none",
                                  "--ca-file", server["ca"]] + list(extra), env=env,
                                 stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(run_dir, err), "w"))
            processes.append(p)
            return p

        def mount_s3fs(mnt):
            p = subprocess.Popen(["s3fs", bucket, mnt, "-f", "-o", "passwd_file=" + passwd,
                                  "-o", "url=" + url, "-o", "use_path_request_style",
                                  "-o", "no_check_certificate", "-o", "ssl_verify_hostname=0"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes.append(p)
            return p

        def mount_rclone(mnt, extra=()):
            p = subprocess.Popen(["rclone", "mount", "ks3:" + bucket, mnt] + list(extra),
                                 env=rclone_env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            processes.append(p)
            return p

        drives = {
            "korvo": mount_korvo,
            "s3fs": mount_s3fs,
            "rclone": lambda mnt: mount_rclone(mnt),
            "rclone-smt": lambda mnt: mount_rclone(mnt, ["--use-server-modtime"]),
        }

        def fresh(name, mount=None):
            mnt = os.path.join(run_dir, "mnt-" + name)
            os.makedirs(mnt, exist_ok=True)
            unmount(mnt)
            drop_caches()
            process = (mount or drives[name])(mnt)
            mounts.append(mnt)
            if not wait_mounted(mnt, process):
                err = os.path.join(run_dir, "korvo.err")
                sys.exit("%s did not mount%s" % (name, (": " + open(err).read())
                                                 if name == "korvo" and os.path.exists(err)
                                                 else ""))
            # The mount answers (rclone mounts before it serves).
            sh("ls '%s' >/dev/null" % mnt)
            return mnt, process

        if do_read:
            results = {}
            # 1, 2, 5: listings.
            # The raw listing runs just before each cold listing of korvo mount,
            # so that both see the same load of the machine.
            raw = 1e30

            def raw_listing():
                nonlocal raw
                seconds, out = timed("'%s' s3 ls bench many %s | wc -l" % (korvo, network), env)
                if int(out) != keys:
                    sys.exit("korvo s3 ls listed %s lines" % out.strip())
                raw = min(raw, seconds)
                print("korvo s3 ls of %d keys: %.3f s" % (keys, seconds), flush=True)

            for name in drives:
                best_cold = best_warm = 1e30
                heads = per_entry = None
                for rep in range(reps + 1 if name == "korvo" else 1):
                    mnt, process = fresh(name)
                    if name == "korvo":
                        raw_listing()
                    before = rss_of(process.pid)
                    log.mark()
                    seconds, out = timed("ls -l '%s/many' | wc -l" % mnt)
                    if int(out) != keys + 1:
                        sys.exit("%s listed %s lines" % (name, out.strip()))
                    best_cold = min(best_cold, seconds)
                    heads = log.count("HEAD")
                    per_entry = (rss_of(process.pid) - before) / keys
                    warm, _ = timed("ls -l '%s/many' >/dev/null" % mnt)
                    best_warm = min(best_warm, warm)
                    unmount(mnt)
                    process.wait(timeout=60)
                results[name] = {"cold": best_cold, "warm": best_warm, "heads": heads,
                                 "per_entry": per_entry}
                print("%-10s cold ls -l %.3f s (HEAD %d), warm %.3f s, %.0f bytes per entry" %
                      (name, best_cold, heads, best_warm, per_entry), flush=True)

            # 3, 4: reads.
            get_best = 1e30
            for _ in range(reps):
                target = os.path.join(run_dir, "got.bin")
                drop_caches()
                seconds, _ = timed("'%s' s3 get bench big.bin '%s' %s" % (korvo, target, network),
                                   env)
                get_best = min(get_best, seconds)
                os.remove(target)
            results["get"] = get_best
            print("korvo s3 get of %d MiB: %.3f s (%.0f MiB/s)" % (mib, get_best, mib / get_best),
                  flush=True)
            for name in ("korvo", "s3fs", "rclone"):
                best_read = best_first = 1e30
                gets = None
                for _ in range(reps):
                    mnt, process = fresh(name)
                    log.mark()
                    first, out = timed("head -c 1 '%s/big.bin' | wc -c" % mnt)
                    gets = log.count("GET", "/big.bin")
                    best_first = min(best_first, first)
                    unmount(mnt)
                    process.wait(timeout=60)
                    mnt, process = fresh(name)
                    seconds, _ = timed("dd if='%s/big.bin' of=/dev/null bs=1M status=none" % mnt)
                    best_read = min(best_read, seconds)
                    if name == "korvo":
                        # The same bytes.
                        sh("cmp '%s/big.bin' '%s'" % (mnt, big))
                    unmount(mnt)
                    process.wait(timeout=60)
                results[name].update(read=best_read, first=best_first, gets=gets)
                print("%-10s read %.3f s (%.0f MiB/s), first byte %.3f s (GET %d)" %
                      (name, best_read, mib / best_read, best_first, gets), flush=True)

            # 6: stat of one file.
            mnt, process = fresh("korvo")
            sh("ls -l '%s/many' >/dev/null" % mnt)
            out = sh("python3 -c \"import os,time\n"
                     "p='%s/many/k000042'; n=0; end=time.monotonic()+1\n"
                     "while time.monotonic() < end:\n"
                     "  for _ in range(1000): os.stat(p)\n"
                     "  n += 1000\n"
                     "print(n)\"" % mnt).stdout
            stats = int(out)
            unmount(mnt)
            process.wait(timeout=60)

            print("\nmeasure | korvo | raw korvo s3 | s3fs | rclone | rclone --use-server-modtime")
            k = results["korvo"]
            print("cold ls -l %d keys (s) | %.3f | %.3f | %.3f | %.3f | %.3f" %
                  (keys, k["cold"], raw, results["s3fs"]["cold"], results["rclone"]["cold"],
                   results["rclone-smt"]["cold"]))
            print("  ratio korvo / raw listing: %.2f (goal <= 1.1); HEAD: korvo %d, s3fs %d, "
                  "rclone %d, rclone-smt %d" % (k["cold"] / raw, k["heads"], results["s3fs"]["heads"],
                                               results["rclone"]["heads"],
                                               results["rclone-smt"]["heads"]))
            print("warm ls -l (s) | %.3f | - | %.3f | %.3f | %.3f" %
                  (k["warm"], results["s3fs"]["warm"], results["rclone"]["warm"],
                   results["rclone-smt"]["warm"]))
            print("  ratio korvo / rclone: %.2f (goal <= 0.3 s and < 1)" %
                  (k["warm"] / results["rclone"]["warm"]))
            print("read %d MiB (s) | %.3f | get %.3f | %.3f | %.3f | -" %
                  (mib, k["read"], get_best, results["s3fs"]["read"], results["rclone"]["read"]))
            print("  throughput korvo / korvo s3 get: %.2f (goal >= 0.9); korvo / s3fs %.2f, "
                  "korvo / rclone %.2f (goal > 1)" %
                  (get_best / k["read"], results["s3fs"]["read"] / k["read"],
                   results["rclone"]["read"] / k["read"]))
            print("first byte (s) | %.3f (GET %d) | - | %.3f | %.3f | -" %
                  (k["first"], k["gets"], results["s3fs"]["first"], results["rclone"]["first"]))
            print("memory per entry (bytes) | %.0f | - | %.0f | %.0f | %.0f" %
                  (k["per_entry"], results["s3fs"]["per_entry"], results["rclone"]["per_entry"],
                   results["rclone-smt"]["per_entry"]))
            print("stat of one file per second | %d | - | - | - | -" % stats)

        if do_write:
            write_measures(W(**locals()))
    finally:
        for mnt in mounts:
            unmount(mnt)
        with open("/proc/mounts") as f:
            left = [line.split()[1] for line in f if line.split()[1].startswith(run_dir + "/")]
        for mnt in left:
            print("still mounted, unmounting: %s" % mnt)
            unmount(mnt)
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        support.stop(("s3rver",), run_dir)
        # The stopping server may still write its folder.
        for _ in range(20):
            shutil.rmtree(run_dir, ignore_errors=True)
            if not os.path.exists(run_dir):
                break
            time.sleep(0.2)


if __name__ == "__main__":
    main()
