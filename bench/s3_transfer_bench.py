#!/usr/bin/env python3
"""Moving bytes to and from S3: korvo against independent clients, side by side.

usage: bench/s3_transfer_bench.py [BUILD_DIR] [--mb N] [--big-mb N] [--reps N] [--big-mib N]

On the patched s3rver fork over HTTPS (started for the run):
1. Upload of --mb MB (default 100), then of --big-mb MB (default 1074, about
   1 GiB): `korvo s3 put` (its default 4 parts at once, and one at a time)
   against `aws s3 cp` (the machine image's awscli), `rclone copyto`
   (Debian's, its default 4 streams) and curl's single signed PUT as the
   floor; best wall time of --reps runs. Goal: korvo at most 1.0x the fastest
   of aws and rclone.
2. Download of the same object: `korvo s3 get` (4 ranges at once, and one GET)
   against rclone's 4-stream download and curl's signed GET. Goal: at least
   0.9x curl's throughput.
3. Peak resident memory of `korvo s3 put` of a --big-mib MiB file (default
   1024). Goal: at most 64 MiB.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import s3_bench_support as support


def run(argv, env):
    """Wall seconds of |argv|."""
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    _, err = process.communicate()
    wall = time.monotonic() - start
    status = process.returncode
    if status != 0:
        sys.exit("%s failed: %s" % (argv[:3], err.decode(errors="replace")[-1500:]))
    return wall


def best_of(clients, reps, verb):
    """The best wall time of each client's command over |reps| rounds."""
    best = {name: 1e30 for name in clients}
    for rep in range(reps):
        for name, (argv, client_env) in clients.items():
            wall = run(argv, client_env)
            best[name] = min(best[name], wall)
            print("  rep %d %s %-6s %.3f s" % (rep + 1, verb, name, wall), flush=True)
    return best


def compare(size_mb, reps, run_dir, korvo, net, env, rclone_env, aws, curl, url, bucket):
    """Upload and download of |size_mb| MB, korvo beside the other clients."""
    data = os.path.join(run_dir, "data.bin")
    with open(data, "wb") as f:
        f.write(os.urandom(size_mb * 1000 * 1000))
    uploads = {
        "korvo": ([korvo, "s3", "put", "bench", data, "korvo.bin"] + net, env),
        # One part at a time: what the parts in flight gain.
        "korvo1": ([korvo, "s3", "put", "bench", data, "korvo1.bin", "--transfers", "1"] +
                   net, env),
        "aws": ([aws, "s3", "cp", "--quiet", data, "s3://%s/aws.bin" % bucket], env),
        # Without the check rclone skips an object that is already there.
        "rclone": (["rclone", "copyto", "--no-check-dest", data,
                    "ks3:%s/rclone.bin" % bucket], rclone_env),
        "curl": (curl + ["-T", data, "%s/%s/curl.bin" % (url, bucket)], env),
    }
    best = best_of(uploads, reps, "put")
    fastest = min(best["aws"], best["rclone"])
    print("upload of %d MB (best of %d):" % (size_mb, reps))
    for name in uploads:
        print("  %-6s %.3f s  %.0f MB/s" % (name, best[name], size_mb / best[name]))
    print("  korvo time / fastest of aws and rclone: %.2f (goal <= 1.0)" %
          (best["korvo"] / fastest))
    print("  korvo time / curl's single PUT: %.2f" % (best["korvo"] / best["curl"]))

    downloads = {
        "korvo": ([korvo, "s3", "get", "bench", "korvo.bin",
                   os.path.join(run_dir, "back.bin")] + net, env),
        "korvo1": ([korvo, "s3", "get", "bench", "korvo.bin",
                    os.path.join(run_dir, "back1.bin"), "--transfers", "1"] + net, env),
        # rclone's multi-thread download, as korvo's ranges.
        "rclone": (["rclone", "copyto", "--no-check-dest", "--multi-thread-streams", "4",
                    "--multi-thread-cutoff", "16M", "ks3:%s/korvo.bin" % bucket,
                    os.path.join(run_dir, "rclone.back")], rclone_env),
        "curl": (curl + ["-o", os.path.join(run_dir, "curl.back"),
                         "%s/%s/korvo.bin" % (url, bucket)], env),
    }
    down = best_of(downloads, reps, "get")
    print("download of %d MB (best of %d):" % (size_mb, reps))
    for name in downloads:
        print("  %-6s %.3f s  %.0f MB/s" % (name, down[name], size_mb / down[name]))
    print("  korvo / curl throughput: %.2f (goal >= 0.9)" % (down["curl"] / down["korvo"]))
    for name in ("data.bin", "back.bin", "back1.bin", "rclone.back", "curl.back"):
        os.remove(os.path.join(run_dir, name))


def main():
    build = support.build_dir()
    sizes = [support.arg("--mb", 100), support.arg("--big-mb", 1074)]
    reps = support.arg("--reps", 3)
    big_mib = support.arg("--big-mib", 1024)
    korvo = os.path.join(build, "tools", "korvo")
    run_dir = tempfile.mkdtemp(prefix="s3-transfer-bench-", dir=build)
    home = os.path.join(run_dir, "home")
    os.makedirs(home)
    try:
        server = support.start("s3rver", run_dir)
        url = "https://127.0.0.1:%d" % server["ports"][0]
        env, rclone_env = support.environments(server, home)
        bucket = "bench-transfer"
        support.make_bucket(bucket, env)
        support.add_account(korvo, "bench", server, bucket, env)
        # curl signs with the secret from a config file, never its command line.
        curl_config = os.path.join(run_dir, "curl.conf")
        with open(os.open(curl_config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write('user = "%s:%s"\n' % (server["access_key"], server["secret_key"]))
        curl = ["curl", "-sSf", "-K", curl_config, "--cacert", server["ca"],
                "--aws-sigv4", "aws:amz:%s:s3" % server["region"],
                "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"]
        aws = support.image_aws()
        net = ["--proxy-mode", "none", "--ca-file", server["ca"]]
        for size_mb in sizes:
            compare(size_mb, reps, run_dir, korvo, net, env, rclone_env, aws, curl, url, bucket)

        big = os.path.join(run_dir, "big.bin")
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(big_mib):
                f.write(chunk)
        # The child's own peak: a peak measured from here would include this
        # interpreter's, which the child inherits at fork.
        report = os.path.join(run_dir, "time.txt")
        wall = run(["/usr/bin/time", "-f", "%M", "-o", report, korvo, "s3", "put", "bench", big,
                       "big.bin"] + net, env)
        with open(report) as f:
            rss = int(f.read().split()[-1])
        print("put of %d MiB: %.1f s, peak resident memory %.1f MiB (goal <= 64)" %
              (big_mib, wall, rss / 1024.0))
    finally:
        support.stop(("s3rver",), run_dir)
        shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
