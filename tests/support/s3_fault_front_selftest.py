#!/usr/bin/env python3
"""Checks s3_fault_front.py from outside, with boto3 and the aws command.

usage: s3_fault_front_selftest.py [-v]

Starts the shared server kind s3fault (the front before a moto of its own)
in a scratch run directory, drives it through the front's own control
commands, stops it and checks that neither process is left. Prints one line
per check; exit status 0 when all pass. -v: the front's log at the end, even
when all pass (it is always printed on a failure).
"""
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import traceback

import boto3
import botocore.config
import botocore.exceptions

HERE = os.path.dirname(os.path.abspath(__file__))
FRONT = os.path.join(HERE, "s3_fault_front.py")
SERVERS = os.path.join(HERE, "shared_servers.py")
MIB = 1024 * 1024

CHECKS = []


def check(function):
    CHECKS.append(function)
    return function


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def expect_equal(got, wanted, what):
    if got != wanted:
        raise Failure("%s: got %r, wanted %r" % (what, got, wanted))


class Context:
    def __init__(self, state):
        self.port = state["ports"][0]
        self.ca = state["ca"]
        self.state = state
        self.endpoint = "https://127.0.0.1:%d" % self.port
        self.s3 = boto3.client(
            "s3", endpoint_url=self.endpoint, region_name=state["region"], verify=self.ca,
            aws_access_key_id=state["access_key"], aws_secret_access_key=state["secret_key"],
            config=botocore.config.Config(s3={"addressing_style": "path"},
                                          retries={"total_max_attempts": 1, "mode": "standard"},
                                          read_timeout=60, connect_timeout=10))

    def front(self, *args, ok=True):
        """Runs the front's control client; its standard output."""
        run = subprocess.run([sys.executable, FRONT, args[0], str(self.port), self.ca] +
                             list(args[1:]), capture_output=True, text=True, timeout=60)
        if ok and run.returncode != 0:
            raise Failure("%s: exit %d: %s" % (" ".join(args[:2]), run.returncode,
                                               run.stderr.strip()))
        return run

    def set(self, bucket, rules):
        self.front("set", bucket, json.dumps(rules))

    def report(self, bucket):
        return json.loads(self.front("get", bucket).stdout)

    def counts(self, bucket):
        return self.report(bucket)["counts"]

    def fired(self, bucket):
        return [rule["fired"] for rule in self.report(bucket)["rules"]]

    def bucket(self, name, rules=()):
        self.s3.create_bucket(Bucket=name)
        # Counted from here: the bucket's creation is not part of the check.
        self.set(name, list(rules))

    def fails(self, call, status, code):
        try:
            call()
        except botocore.exceptions.ClientError as e:
            got = (e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"])
            expect_equal(got, (status, code), "the error")
            return
        raise Failure("succeeded; wanted %d %s" % (status, code))

    def get(self, bucket, key):
        return self.s3.get_object(Bucket=bucket, Key=key)["Body"].read()

    def exists(self, bucket, key):
        try:
            self.s3.head_object(Bucket=bucket, Key=key)
            return True
        except botocore.exceptions.ClientError as e:
            if e.response["ResponseMetadata"]["HTTPStatusCode"] == 404:
                return False
            raise

    def raw(self):
        """A plain HTTPS connection to the front (keep-alive checks)."""
        return http.client.HTTPSConnection(
            "127.0.0.1", self.port, timeout=30,
            context=ssl.create_default_context(cafile=self.ca))


# ---------------------------------------------------------------- passing through

@check
def big_object(c):
    c.bucket("big")
    data = os.urandom(20 * MIB)
    started = time.time()
    c.s3.put_object(Bucket="big", Key="twenty", Body=data)
    put = time.time() - started
    started = time.time()
    back = c.get("big", "twenty")
    got = time.time() - started
    expect(back == data, "the 20 MiB object came back different (%d bytes)" % len(back))
    # A file body: botocore sends it chunked (aws-chunked with a trailer).
    with tempfile.TemporaryFile() as f:
        f.write(data[:3 * MIB])
        f.seek(0)
        c.s3.put_object(Bucket="big", Key="from-file", Body=f)
    expect(c.get("big", "from-file") == data[:3 * MIB], "the file body came back different")
    expect_equal(c.counts("big"), {"put": 2, "get": 2, "any": 4}, "counts")
    return "put %.1fs, get %.1fs" % (put, got)


@check
def multipart_copy_list(c):
    c.bucket("multi")
    parts = [os.urandom(5 * MIB), os.urandom(5 * MIB), os.urandom(MIB)]
    upload = c.s3.create_multipart_upload(Bucket="multi", Key="joined")["UploadId"]
    etags = [c.s3.upload_part(Bucket="multi", Key="joined", UploadId=upload, PartNumber=n + 1,
                              Body=part)["ETag"] for n, part in enumerate(parts)]
    c.s3.complete_multipart_upload(
        Bucket="multi", Key="joined", UploadId=upload,
        MultipartUpload={"Parts": [{"ETag": e, "PartNumber": n + 1} for n, e in enumerate(etags)]})
    whole = b"".join(parts)
    expect(c.get("multi", "joined") == whole, "the multipart object came back different")
    # A part copied from the object, then one sent.
    upload = c.s3.create_multipart_upload(Bucket="multi", Key="copied-part")["UploadId"]
    first = c.s3.upload_part_copy(Bucket="multi", Key="copied-part", UploadId=upload, PartNumber=1,
                                  CopySource={"Bucket": "multi", "Key": "joined"},
                                  CopySourceRange="bytes=0-%d" % (5 * MIB - 1))
    second = c.s3.upload_part(Bucket="multi", Key="copied-part", UploadId=upload, PartNumber=2,
                              Body=b"tail")
    c.s3.complete_multipart_upload(
        Bucket="multi", Key="copied-part", UploadId=upload,
        MultipartUpload={"Parts": [{"ETag": first["CopyPartResult"]["ETag"], "PartNumber": 1},
                                   {"ETag": second["ETag"], "PartNumber": 2}]})
    expect(c.get("multi", "copied-part") == parts[0] + b"tail", "the part-copied object differs")
    c.s3.copy_object(Bucket="multi", Key="copy", CopySource={"Bucket": "multi", "Key": "joined"})
    expect_equal(c.s3.head_object(Bucket="multi", Key="copy")["ContentLength"], len(whole),
                 "the copy's size")
    keys = [o["Key"] for o in c.s3.list_objects_v2(Bucket="multi")["Contents"]]
    expect_equal(keys, ["copied-part", "copy", "joined"], "the listing")
    expect_equal(c.counts("multi"), {"create": 2, "part": 5, "complete": 2, "get": 2, "copy": 1,
                                  "head": 1, "list": 1, "any": 14}, "counts")


@check
def aws_cli_put(c):
    c.bucket("cli")
    scratch = tempfile.mkdtemp(prefix="s3fault-cli.")
    try:
        body = os.path.join(scratch, "body")
        data = os.urandom(4 * MIB + 3)
        with open(body, "wb") as f:
            f.write(data)
        env = dict(os.environ, AWS_CA_BUNDLE=c.ca, AWS_ACCESS_KEY_ID=c.state["access_key"],
                   AWS_SECRET_ACCESS_KEY=c.state["secret_key"],
                   AWS_DEFAULT_REGION=c.state["region"], AWS_CONFIG_FILE=os.devnull,
                   AWS_SHARED_CREDENTIALS_FILE=os.devnull, AWS_MAX_ATTEMPTS="1")
        run = subprocess.run(["aws", "--endpoint-url", c.endpoint, "s3api", "put-object",
                              "--bucket", "cli", "--key", "by/aws", "--body", body],
                             env=env, capture_output=True, text=True, timeout=120)
        expect(run.returncode == 0, "aws s3api put-object: exit %d: %s" % (
            run.returncode, run.stderr.strip()[-500:]))
        expect("ETag" in run.stdout, "no ETag in what aws printed: %r" % run.stdout)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    expect(c.get("cli", "by/aws") == data, "what aws put came back different")
    expect_equal(c.counts("cli"), {"put": 1, "get": 1, "any": 2}, "counts")


@check
def keep_alive_and_chunked(c):
    c.bucket("raw", [{"kind": "put", "nth": 2, "action": "status"},
                     {"kind": "put", "nth": 4, "action": "status", "status": 503}])
    connection = c.raw()

    def request(method, path, body=None, chunked=False):
        headers = {"Transfer-Encoding": "chunked"} if chunked else {}
        if chunked:
            body = iter([body[:70000], body[70000:]])
        connection.request(method, path, body=body, headers=headers, encode_chunked=chunked)
        response = connection.getresponse()
        return response.status, response.read()

    data = os.urandom(200000)
    expect_equal(request("PUT", "/raw/one", data)[0], 200, "a plain put")
    sock = connection.sock
    status, body = request("PUT", "/raw/two", data)
    expect_equal(status, 500, "the second put")
    expect(b"<Code>InternalError</Code>" in body, "no InternalError document: %r" % body)
    expect_equal(request("PUT", "/raw/three", data, chunked=True)[0], 200, "a chunked put")
    status, body = request("PUT", "/raw/four", data, chunked=True)
    expect_equal(status, 503, "the fourth put (chunked)")
    expect(b"<Code>SlowDown</Code>" in body, "no SlowDown document: %r" % body)
    expect_equal(request("PUT", "/raw/five", data)[0], 200, "a put after the chunked 503")
    expect(connection.sock is sock, "the connection was not kept")
    connection.close()
    expect(c.get("raw", "three") == data, "the chunked put read back differs")
    expect(not c.exists("raw", "two") and not c.exists("raw", "four"),
           "a failed put reached the server")
    expect_equal(c.fired("raw"), [1, 1], "fired")


# ---------------------------------------------------------------- faults

@check
def status_on_second_delete(c):
    c.bucket("del")
    for key in ("a", "b", "c"):
        c.s3.put_object(Bucket="del", Key=key, Body=key.encode())
    c.set("del", [{"kind": "delete", "nth": 2, "action": "status", "status": 500}])
    c.s3.delete_object(Bucket="del", Key="a")
    c.fails(lambda: c.s3.delete_object(Bucket="del", Key="b"), 500, "InternalError")
    c.s3.delete_object(Bucket="del", Key="c")
    expect(c.exists("del", "b"), "b was deleted though the front answered 500")
    expect(not c.exists("del", "a") and not c.exists("del", "c"), "a or c still there")
    report = c.report("del")
    expect_equal([(r["seen"], r["fired"]) for r in report["rules"]], [(3, 1)], "seen, fired")
    expect_equal(report["counts"], {"delete": 3, "head": 3, "any": 6}, "counts")


@check
def error200_on_copy(c):
    c.bucket("copies")
    c.s3.put_object(Bucket="copies", Key="src", Body=b"source")
    c.set("copies", [{"kind": "copy", "action": "error200"}])
    # botocore turns a copy's 200 with an Error document into that error.
    c.fails(lambda: c.s3.copy_object(Bucket="copies", Key="dst",
                                     CopySource={"Bucket": "copies", "Key": "src"}),
            500, "InternalError")
    expect(not c.exists("copies", "dst"), "the failed copy reached the server")
    c.s3.copy_object(Bucket="copies", Key="dst", CopySource={"Bucket": "copies", "Key": "src"})
    expect_equal(c.get("copies", "dst"), b"source", "the second copy")
    expect_equal(c.fired("copies"), [1], "fired")
    # With its own code, on a put (this botocore reads any 200 of S3 for an
    # Error document).
    c.set("copies", [{"kind": "put", "action": "error200", "code": "SlowDown"}])
    try:
        c.s3.put_object(Bucket="copies", Key="never", Body=b"x")
    except botocore.exceptions.ClientError as e:
        expect_equal(e.response["Error"]["Code"], "SlowDown", "the put's error")
    expect(not c.exists("copies", "never"), "the error200 put reached the server")


@check
def lose_on_put(c):
    c.bucket("lose", [{"kind": "put", "nth": 1, "action": "lose"}])
    c.fails(lambda: c.s3.put_object(Bucket="lose", Key="done-anyway", Body=b"made"),
            500, "InternalError")
    expect_equal(c.get("lose", "done-anyway"), b"made", "the lost put's object")
    c.set("lose", [{"kind": "complete", "action": "lose", "status": 503}])
    upload = c.s3.create_multipart_upload(Bucket="lose", Key="multi")["UploadId"]
    etag = c.s3.upload_part(Bucket="lose", Key="multi", UploadId=upload, PartNumber=1,
                            Body=b"part")["ETag"]
    c.fails(lambda: c.s3.complete_multipart_upload(
        Bucket="lose", Key="multi", UploadId=upload,
        MultipartUpload={"Parts": [{"ETag": etag, "PartNumber": 1}]}), 503, "SlowDown")
    expect_equal(c.get("lose", "multi"), b"part", "the lost completion's object")


@check
def lose_close_on_get(c):
    c.bucket("closed")
    c.s3.put_object(Bucket="closed", Key="k", Body=b"kept")
    c.set("closed", [{"kind": "get", "nth": 1, "action": "lose-close", "seconds": 0.5}])
    started = time.time()
    try:
        c.get("closed", "k")
        raise Failure("the get succeeded")
    except botocore.exceptions.ClientError as e:
        raise Failure("an answer came: %s" % e)
    except botocore.exceptions.BotoCoreError as e:
        waited = time.time() - started
        kind = type(e).__name__
    expect(waited >= 0.5, "closed after %.2fs, before the 0.5s" % waited)
    expect_equal(c.get("closed", "k"), b"kept", "the next get")
    expect_equal(c.fired("closed"), [1], "fired")
    return "client saw %s after %.2fs" % (kind, waited)


@check
def hold_and_slow(c):
    c.bucket("wait")
    c.s3.put_object(Bucket="wait", Key="k", Body=b"x" * 1000)
    c.set("wait", [{"kind": "head", "action": "hold", "seconds": 1},
                   {"kind": "get", "nth": 2, "action": "slow", "seconds": 1}])
    timings = []
    for call in (lambda: c.s3.head_object(Bucket="wait", Key="k"),
                 lambda: c.s3.head_object(Bucket="wait", Key="k"),
                 lambda: c.get("wait", "k"), lambda: c.get("wait", "k")):
        started = time.time()
        call()
        timings.append(time.time() - started)
    expect(timings[0] >= 1 and timings[1] < 0.8, "head timings %s" % timings[:2])
    expect(timings[2] < 0.8 and timings[3] >= 1, "get timings %s" % timings[2:])
    expect_equal(c.fired("wait"), [1, 1], "fired")
    return "timings " + ", ".join("%.2f" % t for t in timings)


@check
def key_contains_and_times(c):
    c.bucket("sel", [{"kind": "put", "nth": 2, "action": "status", "status": 503,
                      "key_contains": "x/"},
                     {"kind": "get", "nth": 2, "times": 2, "action": "status", "status": 403}])
    results = []
    for key in ("a", "x/1", "b", "x/2", "x/3"):
        try:
            c.s3.put_object(Bucket="sel", Key=key, Body=b"1")
            results.append(key)
        except botocore.exceptions.ClientError as e:
            results.append("%s:%s" % (key, e.response["Error"]["Code"]))
    expect_equal(results, ["a", "x/1", "b", "x/2:SlowDown", "x/3"], "the puts")
    results = []
    for _ in range(4):
        try:
            c.get("sel", "a")
            results.append("ok")
        except botocore.exceptions.ClientError as e:
            results.append(e.response["Error"]["Code"])
    expect_equal(results, ["ok", "AccessDenied", "AccessDenied", "ok"], "the gets")
    report = c.report("sel")
    expect_equal([(r["seen"], r["fired"]) for r in report["rules"]], [(3, 1), (4, 2)],
                 "seen, fired")
    expect_equal(report["counts"], {"put": 5, "get": 4, "any": 9}, "counts")


@check
def for_ever_and_any(c):
    c.bucket("ever", [{"kind": "list", "nth": 2, "times": 0, "action": "status", "status": 500,
                       "code": "ServiceUnavailable"}])
    c.s3.list_objects_v2(Bucket="ever")
    for _ in range(3):
        c.fails(lambda: c.s3.list_objects_v2(Bucket="ever"), 500, "ServiceUnavailable")
    c.s3.put_object(Bucket="ever", Key="k", Body=b"1")  # not a listing
    c.set("ever", [{"kind": "any", "nth": 3, "action": "status", "status": 404}])
    c.s3.head_object(Bucket="ever", Key="k")
    c.s3.list_objects_v2(Bucket="ever")
    c.fails(lambda: c.get("ever", "k"), 404, "NoSuchKey")
    c.get("ever", "k")
    expect_equal(c.counts("ever"), {"head": 1, "list": 1, "get": 2, "any": 4}, "counts")


@check
def multipart_kinds(c):
    c.bucket("kinds", [{"kind": "create", "action": "status", "status": 503},
                       {"kind": "part", "nth": 2, "action": "status"},
                       {"kind": "abort", "action": "status", "status": 404,
                        "code": "NoSuchUpload"},
                       {"kind": "batchdelete", "action": "status"}])
    c.fails(lambda: c.s3.create_multipart_upload(Bucket="kinds", Key="m"), 503, "SlowDown")
    upload = c.s3.create_multipart_upload(Bucket="kinds", Key="m")["UploadId"]
    c.s3.upload_part(Bucket="kinds", Key="m", UploadId=upload, PartNumber=1, Body=b"1")
    c.fails(lambda: c.s3.upload_part(Bucket="kinds", Key="m", UploadId=upload, PartNumber=2,
                                     Body=b"2"), 500, "InternalError")
    c.s3.upload_part(Bucket="kinds", Key="m", UploadId=upload, PartNumber=2, Body=b"2")
    c.fails(lambda: c.s3.abort_multipart_upload(Bucket="kinds", Key="m", UploadId=upload),
            404, "NoSuchUpload")
    c.s3.abort_multipart_upload(Bucket="kinds", Key="m", UploadId=upload)
    c.s3.put_object(Bucket="kinds", Key="p", Body=b"1")
    c.fails(lambda: c.s3.delete_objects(Bucket="kinds", Delete={"Objects": [{"Key": "p"}]}),
            500, "InternalError")
    c.s3.delete_objects(Bucket="kinds", Delete={"Objects": [{"Key": "p"}]})
    expect(not c.exists("kinds", "p"), "the second batch delete did not delete")
    expect_equal(c.fired("kinds"), [1, 1, 1, 1], "fired")
    expect_equal(c.counts("kinds"), {"create": 2, "part": 3, "abort": 2, "put": 1,
                                     "batchdelete": 2, "head": 1, "any": 11}, "counts")


@check
def clear_and_control_errors(c):
    c.bucket("clr", [{"kind": "get", "times": 0, "action": "status"}])
    c.s3.put_object(Bucket="clr", Key="k", Body=b"1")
    c.fails(lambda: c.get("clr", "k"), 500, "InternalError")
    c.front("clear", "clr")
    expect_equal(c.report("clr"), {"bucket": "clr", "rules": [], "counts": {}}, "after clear")
    expect_equal(c.get("clr", "k"), b"1", "a get after clear")
    for rules in ('[{"kind": "gets", "action": "status"}]', '[{"kind": "get"}]',
                  '{"kind": "get"}', '[{"kind": "get", "action": "hold", "nht": 2}]',
                  '[{"kind": "get", "action": "status", "nth": 0}]', "not json"):
        run = c.front("set", "clr", rules, ok=False)
        expect(run.returncode == 1 and run.stderr.strip(),
               "set %s: exit %d, %r" % (rules, run.returncode, run.stderr))
    # The front's own check, past the client's.
    connection = c.raw()
    connection.request("PUT", "/__faults/clr", body=b'[{"kind": "nope", "action": "status"}]')
    response = connection.getresponse()
    expect_equal(response.status, 400, "a bad rule sent directly")
    response.read()
    connection.close()
    run = subprocess.run([sys.executable, FRONT, "get", "1", c.ca, "clr"], capture_output=True,
                         text=True, timeout=60)
    expect(run.returncode == 1 and "no answer" in run.stderr, "get on a closed port: %r" % (
        run.stderr,))


# ---------------------------------------------------------------- running

def group_members(pgid):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry))
    return members


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    verbose = "-v" in sys.argv[1:]
    scratch = tempfile.mkdtemp(prefix="s3fault-selftest.")
    run_dir = os.path.join(scratch, "run")
    servers = [sys.executable, SERVERS]
    failed = []
    state = None
    try:
        subprocess.run(servers + ["begin", run_dir], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(servers + ["start", "s3fault", run_dir], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(run_dir, "servers", "s3fault.json")) as f:
            state = json.load(f)
        members = group_members(state["pgid"])
        print("front on %d, moto on %d, group %d: %d processes" % (
            state["ports"][0], state["moto_port"], state["pgid"], len(members)))
        if len(members) != 2:
            failed.append("group")
            print("FAIL group: %d processes in the group, wanted moto and the front" %
                  len(members))
        context = Context(state)
        for function in CHECKS:
            started = time.time()
            try:
                note = function(context)
                print("ok   %-26s %5.1fs%s" % (function.__name__, time.time() - started,
                                              "  " + note if note else ""))
            except Exception as e:
                failed.append(function.__name__)
                print("FAIL %-26s %s" % (function.__name__, e))
                if not isinstance(e, Failure):
                    traceback.print_exc(file=sys.stdout)
            sys.stdout.flush()
    finally:
        log_path = os.path.join(run_dir, "servers", "s3fault", "s3fault.log")
        log_text = ""
        if os.path.exists(log_path):
            with open(log_path) as f:
                log_text = f.read()
        subprocess.run(servers + ["stop", "s3fault", run_dir], stdout=subprocess.DEVNULL)
        if state is not None:
            deadline = time.time() + 15
            left = []
            while time.time() < deadline:
                left = [pid for pid in members + [state["pid"]] if alive(pid)]
                if not left:
                    break
                time.sleep(0.1)
            if left:
                failed.append("stop")
                print("FAIL stop: still running: %s" % left)
            else:
                print("ok   stop: supervisor, moto and the front are gone")
        if failed or verbose:
            print("---- the front's log")
            print(log_text)
        if "KVSECRET" in log_text:
            failed.append("secret")
            print("FAIL the secret marker is in the front's log")
        if not failed:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print("kept", scratch)
    print("%d of %d checks failed" % (len(failed), len(CHECKS)) if failed else "all passed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
