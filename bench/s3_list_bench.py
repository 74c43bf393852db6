#!/usr/bin/env python3
"""Listing a bucket: korvo against independent clients, side by side.

usage: bench/s3_list_bench.py [BUILD_DIR] [--keys N] [--reps N] [--million N]

1. 10,000 keys (--keys) on the patched s3rver fork over HTTPS: `korvo s3 tree
   --summary` against `aws s3api list-objects-v2` (the machine image's awscli)
   and `rclone lsf -R` (Debian's), each run --reps times alternating; wall
   time and the client's CPU time (user + system of the client process and
   its children), best of the runs. Goals: korvo's wall time at most 1.0x the
   fastest other client's, its CPU time at most 0.5x rclone's.
2. One million keys (--million) from the scripted S3 server's pages built in
   memory: keys per second into the tree and resident bytes per file
   (s3_tree_bench). Goals: at least 300,000 keys/s, at most 300 bytes.

The servers are started for the run (tests/support/shared_servers.py) and
stop with it.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import s3_bench_support as support


def timed(argv, env, stdin=None):
    """Wall seconds and CPU seconds (user + system) of |argv| and its children."""
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = process.communicate()
    wall = time.monotonic() - start
    # communicate() reaped it; its resources are in the children's totals.
    return wall, process.returncode, out, err


def cpu_of(argv, env):
    before = os.times()
    wall, code, out, err = timed(argv, env)
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system -
                                                          before.children_system)
    if code != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], code, err.decode(errors="replace")[-2000:]))
    return wall, cpu, out, err


def main():
    build = support.build_dir()
    keys = support.arg("--keys", 10000)
    reps = support.arg("--reps", 3)
    million = support.arg("--million", 1000000)
    korvo = os.path.join(build, "tools", "korvo")
    tree_bench = os.path.join(build, "bench", "s3_tree_bench")
    run_dir = tempfile.mkdtemp(prefix="s3-list-bench-", dir=build)
    home = os.path.join(run_dir, "home")
    os.makedirs(home)
    try:
        s3rver = support.start("s3rver", run_dir)
        script = support.start("s3script", run_dir)
        env, rclone_env = support.environments(s3rver, home)
        bucket = "bench-list"
        print("filling %s with %d keys..." % (bucket, keys), flush=True)
        support.make_bucket(bucket, env)
        subprocess.run([support.image_python(), support.S3_TOOL, "put-many", bucket, "k/",
                        str(keys)], env=env, check=True, stdout=subprocess.DEVNULL)
        support.add_account(korvo, "bench", s3rver, bucket, env)

        aws = support.image_aws()
        clients = {
            "korvo": ([korvo, "s3", "tree", "bench", "--summary", "--proxy-mode", "none",
                       "--ca-file", s3rver["ca"]], env),
            "aws": ([aws, "s3api", "list-objects-v2", "--bucket", bucket, "--query",
                     "Contents[].Key", "--output", "text"], env),
            "rclone": (["rclone", "lsf", "-R", "ks3:" + bucket], rclone_env),
        }
        best = {name: (1e30, 1e30) for name in clients}
        for rep in range(reps):
            for name, (argv, client_env) in clients.items():
                wall, cpu, out, err = cpu_of(argv, client_env)
                if name == "korvo" and ("%d files" % keys).encode() not in err:
                    sys.exit("korvo listed something else: %s" % err.decode(errors="replace"))
                if name == "aws" and len(out.split()) != keys:
                    sys.exit("aws listed %d keys" % len(out.split()))
                if name == "rclone" and out.count(b"\n") != keys + 1:
                    sys.exit("rclone listed %d lines" % out.count(b"\n"))
                best[name] = (min(best[name][0], wall), min(best[name][1], cpu))
                print("  rep %d %-6s wall %.3f s  cpu %.3f s" % (rep + 1, name, wall, cpu),
                      flush=True)
        fastest_other = min(best["aws"][0], best["rclone"][0])
        print("listing %d keys (best of %d):" % (keys, reps))
        for name in clients:
            print("  %-6s wall %.3f s  cpu %.3f s" % (name, best[name][0], best[name][1]))
        print("  korvo wall / fastest other: %.2f (goal <= 1.0)" % (best["korvo"][0] /
                                                                    fastest_other))
        print("  korvo cpu / rclone cpu:     %.2f (goal <= 0.5)" % (best["korvo"][1] /
                                                                    best["rclone"][1]))
        sys.stdout.flush()
        subprocess.run([tree_bench, "127.0.0.1:%d" % script["ports"][0], script["ca"],
                        "million-%d" % million], check=True)
    finally:
        support.stop(("s3rver", "s3script"), run_dir)
        shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
