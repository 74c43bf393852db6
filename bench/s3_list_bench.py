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
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERVERS = os.path.join(ROOT, "tests", "support", "shared_servers.py")
S3_TOOL = os.path.join(ROOT, "tests", "support", "s3_tool.py")


def arg(name, default):
    if name in sys.argv:
        return int(sys.argv[sys.argv.index(name) + 1])
    return default


def image_python():
    out = subprocess.run(["python3", "-c", "import sys; print(sys.executable)"],
                         capture_output=True, text=True)
    return out.stdout.strip() or "python3"


def image_aws():
    """The image's awscli, without the pyenv shim's start-up in the way."""
    out = subprocess.run(["pyenv", "which", "aws"], capture_output=True, text=True)
    path = out.stdout.strip()
    return path if out.returncode == 0 and path else shutil.which("aws")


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
    build = next((a for a in sys.argv[1:] if not a.startswith("--") and
                  not a.isdigit()), os.path.join(ROOT, "build"))
    keys = arg("--keys", 10000)
    reps = arg("--reps", 3)
    million = arg("--million", 1000000)
    korvo = os.path.join(build, "tools", "korvo")
    tree_bench = os.path.join(build, "bench", "s3_tree_bench")
    run_dir = tempfile.mkdtemp(prefix="s3-list-bench-", dir=build)
    home = os.path.join(run_dir, "home")
    os.makedirs(home)
    try:
        for kind in ("s3rver", "s3script"):
            subprocess.run([sys.executable, SERVERS, "start", kind, run_dir], check=True,
                           stdout=subprocess.DEVNULL)
        with open(os.path.join(run_dir, "servers", "s3rver.json")) as f:
            s3rver = json.load(f)
        with open(os.path.join(run_dir, "servers", "s3script.json")) as f:
            script = json.load(f)
        endpoint = "127.0.0.1:%d" % s3rver["ports"][0]
        url = "https://" + endpoint
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME="", XDG_DATA_HOME="",
                   AWS_ACCESS_KEY_ID=s3rver["access_key"],
                   AWS_SECRET_ACCESS_KEY=s3rver["secret_key"], AWS_CA_BUNDLE=s3rver["ca"],
                   AWS_DEFAULT_REGION=s3rver["region"], AWS_ENDPOINT_URL=url,
                   KORVO_S3_ENDPOINT=url, AWS_REQUEST_CHECKSUM_CALCULATION="when_required",
                   AWS_RESPONSE_CHECKSUM_VALIDATION="when_required",
                   RCLONE_CONFIG_KS3_TYPE="s3", RCLONE_CONFIG_KS3_PROVIDER="Other",
                   RCLONE_CONFIG_KS3_ACCESS_KEY_ID=s3rver["access_key"],
                   RCLONE_CONFIG_KS3_SECRET_ACCESS_KEY=s3rver["secret_key"],
                   RCLONE_CONFIG_KS3_ENDPOINT=url, RCLONE_CONFIG_KS3_REGION=s3rver["region"],
                   RCLONE_CONFIG_KS3_FORCE_PATH_STYLE="true", RCLONE_CA_CERT=s3rver["ca"])
        rclone_env = dict(env, AWS_CA_BUNDLE="")
        bucket = "bench-list"
        python = image_python()
        print("filling %s with %d keys..." % (bucket, keys), flush=True)
        subprocess.run([python, S3_TOOL, "mkbucket", bucket], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([python, S3_TOOL, "put-many", bucket, "k/", str(keys)], env=env,
                       check=True, stdout=subprocess.DEVNULL)
        secret = subprocess.Popen(
            [korvo, "account", "add", "s3", "bench", "--endpoint", endpoint, "--bucket", bucket,
             "--region", s3rver["region"], "--access-key", s3rver["access_key"]],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        secret.communicate((s3rver["secret_key"] + "\n").encode())
        if secret.returncode != 0:
            sys.exit("korvo account add failed")

        aws = image_aws()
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
        for kind in ("s3rver", "s3script"):
            subprocess.run([sys.executable, SERVERS, "stop", kind, run_dir],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
