#!/usr/bin/env python3
"""korvo mount against the raw S3 commands, s3fs and rclone mount, side by
side on one s3rver bucket.

usage: bench/mount_bench.py [BUILD_DIR] [--keys N] [--mib N] [--reps N]

Measures (the patched s3rver fork over HTTPS, started for the run; the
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
Every mount is undone at the end, also on failure.
"""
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


class Log:
    """Counts the requests of one bucket in the server's access log."""

    def __init__(self, path, bucket):
        self.path, self.bucket = path, bucket

    def mark(self):
        with open(self.path) as f:
            self.start = len(f.readlines())

    def count(self, method, part=""):
        with open(self.path) as f:
            lines = f.readlines()[self.start:]
        prefix = (method + " /" + self.bucket)
        return sum(1 for line in lines if line.startswith(prefix) and part in line)


def main():
    build = support.build_dir()
    keys = support.arg("--keys", 10000)
    mib = support.arg("--mib", 256)
    reps = support.arg("--reps", 2)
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
        log = Log(os.path.join(run_dir, "servers", "s3rver", "access.log"), bucket)
        print("filling %s: %d keys and a %d MiB object..." % (bucket, keys, mib), flush=True)
        support.make_bucket(bucket, env)
        subprocess.run([support.image_python(), support.S3_TOOL, "put-many", bucket, "many/k",
                        str(keys), "100"], env=env, check=True, stdout=subprocess.DEVNULL)
        big = os.path.join(run_dir, "big.bin")
        sh("head -c %d /dev/urandom >'%s'" % (mib << 20, big))
        subprocess.run([support.image_python(), support.S3_TOOL, "put", bucket, "big.bin", big],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        support.add_account(korvo, "bench", server, bucket, env)
        passwd = os.path.join(run_dir, "s3fs.passwd")
        with open(os.open(passwd, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("%s:%s\n" % (server["access_key"], server["secret_key"]))
        network = "--proxy-mode none --ca-file '%s'" % server["ca"]

        def mount_korvo(mnt):
            p = subprocess.Popen([korvo, "mount", "bench", mnt, "--cache-dir",
                                  os.path.join(run_dir, "cache"), "--proxy-mode", "none",
                                  "--ca-file", server["ca"]], env=env,
                                 stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(run_dir, "korvo.err"), "w"))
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

        def fresh(name):
            mnt = os.path.join(run_dir, "mnt-" + name)
            os.makedirs(mnt, exist_ok=True)
            unmount(mnt)
            drop_caches()
            process = drives[name](mnt)
            mounts.append(mnt)
            if not wait_mounted(mnt, process):
                err = os.path.join(run_dir, "korvo.err")
                sys.exit("%s did not mount%s" % (name, (": " + open(err).read())
                                                 if name == "korvo" and os.path.exists(err)
                                                 else ""))
            # The mount answers (rclone mounts before it serves).
            sh("ls '%s' >/dev/null" % mnt)
            return mnt, process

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
