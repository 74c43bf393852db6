#!/usr/bin/env python3
"""Moving bytes to and from S3: korvo against independent clients, side by side.

usage: bench/s3_transfer_bench.py [BUILD_DIR] [--mb N] [--big-mb N] [--reps N] [--big-mib N]
                                  [--kill-parts N]

On the patched s3rver fork over HTTPS (started for the run):
1. Upload of --mb MB (default 100), then of --big-mb MB (default 1074, about
   1 GiB): `korvo s3 put` (its default 4 parts at once, and one at a time)
   against `aws s3 cp` (the machine image's awscli), `rclone copyto`
   (Debian's, its default 4 streams) and curl's single signed PUT as the
   floor; best wall time of --reps runs. Goal: korvo at most 1.0x the fastest
   of aws and rclone.
2. Download of the same object: `korvo s3 get` (4 ranges at once, and one GET)
   against `aws s3 cp`, rclone's 4-stream download and curl's signed GET.
   Goals: at least 0.9x curl's throughput, at most 1.0x the time of the
   fastest of aws and rclone.
3. Peak resident memory of `korvo s3 put` of a --big-mib MiB file (default
   1024). Goal: at most 64 MiB.
4. That put again under another name, killed (SIGKILL) once --kill-parts
   (default 8) part PUTs reached the server, then run again: the parts the
   rerun sends again (those that had reached the server before the kill but
   were not complete) against the 4 in flight, the object against the file,
   no multipart upload left. Goal: parts sent again <= 4, object equal.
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
        "aws": ([aws, "s3", "cp", "--quiet", "s3://%s/korvo.bin" % bucket,
                 os.path.join(run_dir, "aws.back")], env),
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
    print("  korvo time / fastest of aws and rclone: %.2f (goal <= 1.0)" %
          (down["korvo"] / min(down["aws"], down["rclone"])))
    for name in ("data.bin", "back.bin", "back1.bin", "aws.back", "rclone.back", "curl.back"):
        os.remove(os.path.join(run_dir, name))


def object_md5(aws, bucket, key, env):
    """The MD5 of object |key| as aws reads it."""
    reader = subprocess.Popen([aws, "s3", "cp", "--quiet", "s3://%s/%s" % (bucket, key), "-"],
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    digest = hashlib.md5()
    for chunk in iter(lambda: reader.stdout.read(1 << 20), b""):
        digest.update(chunk)
    if reader.wait() != 0:
        sys.exit("aws could not read %s" % key)
    return digest.hexdigest()


def kill_and_rerun(run_dir, korvo, net, env, aws, bucket, big, big_md5, kill_parts):
    """SIGKILL of a put once |kill_parts| part PUTs reached the server, then a
    rerun: which parts the rerun sends again."""
    log = support.Log(os.path.join(run_dir, "servers", "s3rver", "access.log"), bucket)
    key = "killed.bin"
    log.mark()
    put = [korvo, "s3", "put", "bench", big, key] + net
    process = subprocess.Popen(put, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while (process.poll() is None and time.monotonic() < deadline and
           len(support.requests_for(support.log_lines(log), bucket, key)["parts"]) < kill_parts):
        time.sleep(0.005)
    process.kill()
    process.wait()
    before = support.requests_for(support.log_lines(log), bucket, key)
    log.mark()
    rerun = subprocess.run(put, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if rerun.returncode != 0:
        sys.exit("the rerun failed: %s" % rerun.stderr[-1500:])
    after = support.requests_for(support.log_lines(log), bucket, key)
    re_sent = sorted(p for p in after["parts"] if p in before["parts"])
    left = subprocess.run([aws, "s3api", "list-multipart-uploads", "--bucket", bucket,
                           "--output", "json"], env=env, capture_output=True, text=True,
                          check=True).stdout
    left = json.loads(left).get("Uploads", []) if left.strip() else []
    equal = object_md5(aws, bucket, key, env) == big_md5
    resumed = [l for l in rerun.stderr.splitlines() + rerun.stdout.splitlines() if "resum" in l]
    print("put killed after %d part PUTs had reached the server: the rerun sent %d parts, "
          "%d of them again (%s; goal <= 4 in flight), %d uploads started; object equal to "
          "the file: %s; multipart uploads left: %d%s" %
          (len(before["parts"]), len(after["parts"]), len(re_sent),
           ",".join(map(str, re_sent)) or "-", after["initiated"], "yes" if equal else "NO",
           len(left), "; " + resumed[0].strip() if resumed else ""))


def main():
    build = support.build_dir()
    sizes = [support.arg("--mb", 100), support.arg("--big-mb", 1074)]
    reps = support.arg("--reps", 3)
    big_mib = support.arg("--big-mib", 1024)
    kill_parts = support.arg("--kill-parts", 8)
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
        digest = hashlib.md5()
        with open(big, "wb") as f:
            for _ in range(big_mib):
                chunk = os.urandom(1 << 20)
                digest.update(chunk)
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
        kill_and_rerun(run_dir, korvo, net, env, aws, bucket, big, digest.hexdigest(),
                       kill_parts)
    finally:
        support.stop(("s3rver",), run_dir)
        shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
