#!/usr/bin/env python3
"""moto's S3 server on 127.0.0.1, on a port the kernel picks.

Usage: moto_s3_server.py DIR [--no-auth] [--tls CERT KEY]

By default signatures are checked: the secret key to accept comes from the
environment (KORVO_MOTO_SECRET) so that it never appears on a command line;
an IAM user with full S3 rights is made first and its access key id written
to DIR/access_key. With --no-auth any key is accepted (moto's check rejects
queries holding "/", so the shared server runs without it). --tls serves
HTTPS with that certificate. Prints "PORT <n>" once ready, serves until
standard input closes. Needs the machine image's Python with moto and boto3
(not installable from the registries: a missing module is an error).
"""
import os
import socket
import sys

ARGS = sys.argv[1:]
CHECK_AUTH = "--no-auth" not in ARGS
if CHECK_AUTH:
    # Unauthenticated: the three IAM calls below; every request after them is
    # checked.
    os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "3"
os.environ.setdefault("AWS_ACCESS_KEY_ID", "bootstrap")
os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "bootstrap")

import threading  # noqa: E402

import boto3  # noqa: E402
from moto.core import DEFAULT_ACCOUNT_ID  # noqa: E402
from moto.iam.models import iam_backends  # noqa: E402
from moto.moto_server.werkzeug_app import (  # noqa: E402
    DomainDispatcherApplication, create_backend_app)
from werkzeug.serving import WSGIRequestHandler, make_server  # noqa: E402

ACCESS_LOG = os.path.join(ARGS[0], "access.log") if ARGS and not ARGS[0].startswith("-") else None
ACCESS_LOCK = threading.Lock()

POLICY = '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]}'


class NoDelayHandler(WSGIRequestHandler):
    # werkzeug leaves Nagle on, which holds small requests back.
    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_request(self, code="-", size="-"):
        # The access log the tests count requests in: "METHOD PATH STATUS".
        if ACCESS_LOG:
            line = "%s %s %s\n" % (self.command, self.path, code)
            with ACCESS_LOCK:
                with open(ACCESS_LOG, "a") as f:
                    f.write(line)


def make_user(endpoint, out_dir):
    secret = os.environ["KORVO_MOTO_SECRET"]
    # Its own loopback socket: no certificate to check.
    iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1", verify=False)
    iam.create_user(UserName="korvo")
    iam.put_user_policy(UserName="korvo", PolicyName="s3", PolicyDocument=POLICY)
    key = iam.create_access_key(UserName="korvo")["AccessKey"]
    user = iam_backends[DEFAULT_ACCOUNT_ID]["global"].users["korvo"]
    for access_key in user.access_keys:
        access_key.secret_access_key = secret
    with open(os.path.join(out_dir, "access_key"), "w") as f:
        f.write(key["AccessKeyId"])


def main():
    if not ARGS or ARGS[0].startswith("-"):
        sys.exit(__doc__)
    out_dir = ARGS[0]
    tls = None
    if "--tls" in ARGS:
        at = ARGS.index("--tls")
        tls = (ARGS[at + 1], ARGS[at + 2])
    app = DomainDispatcherApplication(create_backend_app)
    server = make_server("127.0.0.1", 0, app, threaded=True,
                         request_handler=NoDelayHandler, ssl_context=tls)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    port = server.server_address[1]
    if CHECK_AUTH:
        make_user("%s://127.0.0.1:%d" % ("https" if tls else "http", port), out_dir)
    print("PORT %d" % port, flush=True)
    try:
        sys.stdin.read()
    finally:
        server.shutdown()
        thread.join()


if __name__ == "__main__":
    main()
