#!/usr/bin/env python3
"""An HTTPS front on 127.0.0.1 that passes S3 requests on to a server behind
it and fails the ones a test picks, at the moment it picks.

usage: s3_fault_front.py CERT KEY UPSTREAM_PORT CA
       s3_fault_front.py set PORT CA BUCKET RULES_JSON
       s3_fault_front.py clear PORT CA BUCKET
       s3_fault_front.py get PORT CA BUCKET

The first form serves: it listens on a port the kernel picks, prints
"PORT <n>" once listening, and passes every request on to
https://127.0.0.1:UPSTREAM_PORT (certificate checked against CA) as it came:
method, path and query as received, every header (Host too: the signature
covers it), the body as sent (Content-Length or chunked). The answer comes
back the same way. Keep-alive on both sides, one upstream connection per
client connection. One line per request on standard error:
"METHOD PATH -> STATUS [rule ...]".

The other forms drive a running front (exit status 0, or 1 with a message on
standard error): "set" replaces BUCKET's rules (and zeroes its counters),
"clear" removes them, "get" prints BUCKET's counters as JSON.

Control API (answered by the front, never passed on), on the same port:
  PUT /__faults/BUCKET     body: a JSON list of rules; replaces the bucket's
                           rules and zeroes its counters
  DELETE /__faults/BUCKET  removes the bucket's rules and counters
  GET /__faults/BUCKET     {"bucket": B,
                            "rules": [{"rule": {...}, "seen": S, "fired": F}],
                            "counts": {"put": n, ..., "any": total}}
                           seen: the requests the rule matched (kind and
                           key_contains), fired: those it acted on

A rule (path-style requests: the bucket is the first path segment):
  {"kind": K, "nth": N, "times": T, "action": A,
   "status": S, "code": C, "seconds": X, "key_contains": TEXT}
  kind     put          PUT of an object (no x-amz-copy-source, not a part)
           part         PUT ?partNumber=&uploadId= (UploadPartCopy too)
           copy         PUT with x-amz-copy-source, not a part
           delete       DELETE of an object (not ?uploadId)
           abort        DELETE ?uploadId=
           create       POST ?uploads
           complete     POST ?uploadId=
           batchdelete  POST ?delete (on the bucket)
           get          GET of an object
           head         HEAD of an object
           list         GET of the bucket with listing parameters only
           any          every request of the bucket
           Anything else (bucket calls, ?acl, ?tagging, ListParts, ...)
           counts as "other", which only "any" matches.
  nth      the rule acts on the Nth request it matches (1-based, counted
           from when the rules were set; default 1) ...
  times    ... and on the T-1 after it (default 1; 0: on every one from N)
  key_contains  the rule matches only requests whose decoded key holds
           TEXT (and counts only those)
  action   status      answers S (default 500) with an S3 Error document of
                       code C (default from S: InternalError, SlowDown for
                       503, AccessDenied for 403, ...), not passed on; the
                       request body is read first
           error200    answers 200 with an Error document (C, default
                       InternalError), not passed on
           lose        passed on, the whole answer read, then S (default 500,
                       code C) answered instead: the server did the work
           lose-close  passed on, the whole answer read, X seconds waited
                       (default 0), then the connection closed unanswered
           hold        X seconds waited (default 5), then passed on
           slow        passed on, then the answer held back X seconds
                       (default 5)
When several rules match a request, each counts it and the first whose turn
it is acts.
"""
import http.client
import http.server
import json
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

BUFFER = 256 * 1024
CONTROL = "/__faults"
KINDS = ("put", "part", "copy", "delete", "abort", "create", "complete", "batchdelete",
         "get", "head", "list", "any")
ACTIONS = ("status", "error200", "lose", "lose-close", "hold", "slow")
RULE_FIELDS = ("kind", "nth", "times", "action", "status", "code", "seconds", "key_contains")
# Query parameters of a bucket listing (ListObjects, ListObjectsV2); any other
# makes a GET of the bucket something else (?location, ?uploads, ...).
LISTING_PARAMETERS = {"list-type", "prefix", "delimiter", "continuation-token", "start-after",
                      "max-keys", "marker", "encoding-type", "fetch-owner"}
# Object subresources whose calls are not reads, writes or deletes of the
# object itself.
OBJECT_SUBRESOURCES = {"acl", "tagging", "attributes", "legal-hold", "retention", "torrent",
                       "restore", "select", "uploadId", "uploads"}
ERROR_CODES = {400: "InvalidRequest", 403: "AccessDenied", 405: "MethodNotAllowed",
               408: "RequestTimeout", 409: "OperationAborted", 411: "MissingContentLength",
               412: "PreconditionFailed", 416: "InvalidRange", 500: "InternalError",
               501: "NotImplemented", 503: "SlowDown"}
LOG_LOCK = threading.Lock()


def log(line):
    with LOG_LOCK:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()


def default_code(status, key):
    if status == 404:
        return "NoSuchKey" if key else "NoSuchBucket"
    if status in ERROR_CODES:
        return ERROR_CODES[status]
    return "InternalError" if status >= 500 else "InvalidRequest"


def split_path(path):
    """(bucket, key, query parameter names) of a path-style request target."""
    raw_path, _, query = path.partition("?")
    bucket, _, key = raw_path.lstrip("/").partition("/")
    names = set()
    for name, _ in urllib.parse.parse_qsl(query, keep_blank_values=True):
        # Presigned and SDK bookkeeping parameters say nothing of the call.
        if not name.lower().startswith("x-amz-") and name != "x-id":
            names.add(name)
    return urllib.parse.unquote(bucket), urllib.parse.unquote(key), names


def classify(method, key, names, headers):
    if method == "PUT" and key:
        if "partNumber" in names and "uploadId" in names:
            return "part"
        if names & OBJECT_SUBRESOURCES:
            return "other"
        return "copy" if headers.get("x-amz-copy-source") is not None else "put"
    if method == "DELETE" and key:
        if "uploadId" in names:
            return "abort"
        return "other" if names & OBJECT_SUBRESOURCES else "delete"
    if method == "POST":
        if key and "uploads" in names:
            return "create"
        if key and "uploadId" in names:
            return "complete"
        if not key and "delete" in names:
            return "batchdelete"
        return "other"
    if method in ("GET", "HEAD") and key:
        if names & OBJECT_SUBRESOURCES:
            return "other"
        return "get" if method == "GET" else "head"
    if method == "GET" and names <= LISTING_PARAMETERS:
        return "list"
    return "other"


def check_rule(rule):
    """The rule with its defaults filled in; ValueError saying what is wrong."""
    if not isinstance(rule, dict):
        raise ValueError("a rule is a JSON object: %r" % (rule,))
    unknown = set(rule) - set(RULE_FIELDS)
    if unknown:
        raise ValueError("unknown rule field(s) %s" % ", ".join(sorted(unknown)))
    if rule.get("kind") not in KINDS:
        raise ValueError("kind %r is not one of %s" % (rule.get("kind"), ", ".join(KINDS)))
    if rule.get("action") not in ACTIONS:
        raise ValueError("action %r is not one of %s" % (rule.get("action"), ", ".join(ACTIONS)))
    checked = dict(rule)
    checked.setdefault("nth", 1)
    checked.setdefault("times", 1)
    for field, least in (("nth", 1), ("times", 0)):
        value = checked[field]
        if not isinstance(value, int) or isinstance(value, bool) or value < least:
            raise ValueError("%s must be an integer >= %d: %r" % (field, least, value))
    status = checked.setdefault("status", 200 if rule["action"] == "error200" else 500)
    if not isinstance(status, int) or isinstance(status, bool) or not 200 <= status <= 599:
        raise ValueError("status must be an integer from 200 to 599: %r" % (status,))
    seconds = checked.setdefault("seconds", 5 if rule["action"] in ("hold", "slow") else 0)
    if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or seconds < 0:
        raise ValueError("seconds must be a number >= 0: %r" % (seconds,))
    for field in ("code", "key_contains"):
        if field in checked and not isinstance(checked[field], str):
            raise ValueError("%s must be a string: %r" % (field, checked[field]))
    return checked


class Rule:
    def __init__(self, index, given):
        self.index = index
        self.given = given
        self.filled = check_rule(given)
        self.seen = 0
        self.fired = 0

    def __getitem__(self, field):
        return self.filled[field]

    def get(self, field, default=None):
        return self.filled.get(field, default)

    def matches(self, kind, key):
        if self["kind"] not in ("any", kind):
            return False
        text = self.get("key_contains")
        return text is None or text in key

    def due(self):
        first, times = self["nth"], self["times"]
        return self.seen >= first and (times == 0 or self.seen < first + times)

    def label(self):
        return "rule %d %s #%d %s" % (self.index, self["kind"], self.seen, self["action"])


class Faults:
    """Rules and counters per bucket, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.buckets = {}

    def set(self, bucket, rules):
        made = [Rule(index, rule) for index, rule in enumerate(rules)]
        with self.lock:
            self.buckets[bucket] = {"rules": made, "counts": {}}

    def clear(self, bucket):
        with self.lock:
            self.buckets.pop(bucket, None)

    def see(self, bucket, kind, key):
        """Counts a request; the rule to act on it with its label, or None."""
        with self.lock:
            state = self.buckets.setdefault(bucket, {"rules": [], "counts": {}})
            counts = state["counts"]
            counts[kind] = counts.get(kind, 0) + 1
            counts["any"] = counts.get("any", 0) + 1
            chosen = None
            for rule in state["rules"]:
                if not rule.matches(kind, key):
                    continue
                rule.seen += 1
                if chosen is None and rule.due():
                    rule.fired += 1
                    chosen = (rule, rule.label())
            return chosen

    def report(self, bucket):
        with self.lock:
            state = self.buckets.get(bucket, {"rules": [], "counts": {}})
            return {"bucket": bucket,
                    "rules": [{"rule": rule.given, "seen": rule.seen, "fired": rule.fired}
                              for rule in state["rules"]],
                    "counts": dict(state["counts"])}


FAULTS = Faults()


class Closed(Exception):
    """The client connection is to be closed without an answer."""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    rbufsize = BUFFER
    # An idle client connection is dropped after this long.
    timeout = 600
    request_ids = iter(range(1, 1 << 62))

    def setup(self):
        # The handshake in this connection's thread, not in the accepting one.
        self.request.settimeout(self.timeout)
        self.request.do_handshake()
        super().setup()
        self.upstream = None

    def finish(self):
        try:
            super().finish()
        finally:
            self.drop_upstream()

    def log_message(self, *args):
        pass

    def log_request(self, *args):
        pass

    def log_error(self, format, *args):
        log("%s %s" % (self.address_string(), format % args))

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except Closed:
            self.close_connection = True
        except (OSError, ValueError, http.client.HTTPException) as e:
            # The client or the server went away mid-request; nothing more
            # can be said on this connection.
            log("%s %s -> dropped [%s: %s]" % (getattr(self, "command", "?"),
                                              getattr(self, "path", "?"), type(e).__name__, e))
            self.close_connection = True

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    # ---------------------------------------------------------- request body

    def chunked(self):
        return "chunked" in self.headers.get("Transfer-Encoding", "").lower()

    def relay_body(self, send):
        """Passes the request body to |send| as it came (chunked framing
        included)."""
        if self.chunked():
            while True:
                line = self.rfile.readline(65537)
                if not line.endswith(b"\n"):
                    raise ValueError("chunk size line cut short")
                send(line)
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while True:  # trailers, up to the empty line
                        line = self.rfile.readline(65537)
                        if not line.endswith(b"\n"):
                            raise ValueError("chunk trailer cut short")
                        send(line)
                        if line in (b"\r\n", b"\n"):
                            return
                self.copy_exactly(size + 2, send)  # the data and its CRLF
        else:
            length = self.headers.get("Content-Length")
            if length:
                self.copy_exactly(int(length), send)

    def copy_exactly(self, remaining, send):
        while remaining > 0:
            data = self.rfile.read(min(remaining, BUFFER))
            if not data:
                raise ConnectionError("request body cut short")
            send(data)
            remaining -= len(data)

    def read_body(self):
        parts = []
        self.relay_body(parts.append)
        data = b"".join(parts)
        if not self.chunked():
            return data
        # De-chunked for the control API.
        body, at = [], 0
        while True:
            end = data.index(b"\n", at)
            size = int(data[at:end].split(b";")[0].strip(), 16)
            if size == 0:
                return b"".join(body)
            body.append(data[end + 1:end + 1 + size])
            at = end + 1 + size + 2

    # ---------------------------------------------------------- answers

    def answer(self, status, body=b"", content_type="application/xml"):
        self.send_response_only(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if self.command != "HEAD" else 0))
        self.send_header("x-amz-request-id", "FRONT%012X" % next(self.request_ids))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def error_document(self, code, key, message):
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code>'
                "<Message>%s</Message><Resource>%s</Resource></Error>" % (
                    escape(code), escape(message), escape(key))).encode()

    def answer_error(self, status, code, key, message):
        self.answer(status, self.error_document(code, key, message))

    # ---------------------------------------------------------- serving

    def serve(self):
        if self.path == CONTROL or self.path.startswith(CONTROL + "/"):
            return self.control(urllib.parse.unquote(self.path[len(CONTROL) + 1:]))
        bucket, key, names = split_path(self.path)
        kind = classify(self.command, key, names, self.headers) if bucket else "other"
        chosen = FAULTS.see(bucket, kind, key) if bucket else None
        if chosen is None:
            return self.pass_on(self.command + " " + self.path)
        rule, label = chosen
        action = rule["action"]
        line = "%s %s" % (self.command, self.path)
        if action in ("status", "error200"):
            self.relay_body(lambda data: None)
            status = rule["status"]
            code = rule.get("code") or ("InternalError" if action == "error200"
                                        else default_code(status, key))
            self.answer_error(status, code, "/%s/%s" % (bucket, key),
                              "injected by the test front (%s)" % label)
            log("%s -> %d [%s %s]" % (line, status, label, code))
        elif action == "hold":
            time.sleep(rule["seconds"])
            self.pass_on(line, "[%s %gs]" % (label, rule["seconds"]))
        elif action == "slow":
            self.pass_on(line, "[%s %gs]" % (label, rule["seconds"]), delay=rule["seconds"])
        else:
            response = self.forward()
            response.read()
            upstream = response.status
            if action == "lose":
                status = rule["status"]
                code = rule.get("code") or default_code(status, key)
                self.answer_error(status, code, "/%s/%s" % (bucket, key),
                                  "injected by the test front (%s)" % label)
                log("%s -> %d [%s %s, upstream %d]" % (line, status, label, code, upstream))
            else:
                time.sleep(rule["seconds"])
                log("%s -> closed [%s, upstream %d]" % (line, label, upstream))
                self.close_client()

    def close_client(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raise Closed()

    def pass_on(self, line, note="", delay=0):
        try:
            response = self.forward()
        except (OSError, http.client.HTTPException) as e:
            # Nothing of an answer went out yet: say so in S3's words.
            self.drop_upstream()
            self.close_connection = True
            self.answer_error(502, "InternalError", self.path,
                              "the server behind the test front failed: %s" % e)
            log("%s -> 502 [upstream %s: %s]" % (line, type(e).__name__, e))
            return
        if delay:
            time.sleep(delay)
        self.relay_response(response)
        log("%s -> %d%s" % (line, response.status, " " + note if note else ""))

    # ---------------------------------------------------------- upstream

    def drop_upstream(self):
        if getattr(self, "upstream", None) is not None:
            self.upstream.close()
            self.upstream = None

    def connection_upstream(self):
        connection = self.upstream
        if connection is not None and connection.sock is not None:
            # Readable while idle: closed by the server (or a TLS ticket, in
            # which case a new connection costs only a handshake).
            readable, _, _ = select.select([connection.sock], [], [], 0)
            if readable:
                self.drop_upstream()
        if self.upstream is None:
            self.upstream = http.client.HTTPSConnection(
                "127.0.0.1", self.server.upstream_port, timeout=self.timeout,
                context=self.server.upstream_tls, blocksize=BUFFER)
        if self.upstream.sock is None:
            self.upstream.connect()
            self.upstream.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.upstream

    def forward(self):
        """Sends the request on; the upstream's answer, headers read."""
        try:
            return self.send_upstream()
        except Exception:
            self.drop_upstream()
            raise

    def send_upstream(self):
        for attempt in (1, 2):
            connection = self.connection_upstream()
            try:
                connection.putrequest(self.command, self.path, skip_host=True,
                                      skip_accept_encoding=True)
                for name, value in self.headers.items():
                    connection.putheader(name, value)
                connection.endheaders()
                break
            except (ConnectionError, ssl.SSLError):
                self.drop_upstream()
                if attempt == 2:
                    raise
        self.relay_body(connection.send)
        return connection.getresponse()

    def relay_response(self, response):
        """Streams the upstream's answer to the client."""
        try:
            self.send_response_only(response.status, response.reason)
            has_body = (self.command != "HEAD" and response.status not in (204, 304)
                        and response.status >= 200)
            chunked = response.chunked
            for name, value in response.msg.items():
                if name.lower() in ("connection", "keep-alive", "transfer-encoding"):
                    continue
                self.send_header(name, value)
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            elif has_body and response.getheader("Content-Length") is None:
                # Ends with the connection: so must ours.
                self.close_connection = True
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            while has_body:
                data = response.read(BUFFER)
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data) if data
                                     else b"0\r\n\r\n")
                elif data:
                    self.wfile.write(data)
                if not data:
                    break
            if not has_body:
                response.read()
        except Exception:
            self.drop_upstream()
            raise

    # ---------------------------------------------------------- control API

    def control(self, bucket):
        try:
            body = self.read_body()
        except ValueError:
            self.close_connection = True
            self.answer(400, b"bad body\n", "text/plain")
            return
        line = "%s %s" % (self.command, self.path)
        if not bucket or "/" in bucket:
            self.answer(400, b"usage: /__faults/BUCKET\n", "text/plain")
            log(line + " -> 400")
            return
        if self.command == "PUT":
            try:
                rules = json.loads(body)
                if not isinstance(rules, list):
                    raise ValueError("the rules are a JSON list")
                FAULTS.set(bucket, rules)
            except ValueError as e:
                self.answer(400, ("%s\n" % e).encode(), "text/plain")
                log("%s -> 400 [%s]" % (line, e))
                return
            self.answer(200, json.dumps(FAULTS.report(bucket)).encode(), "application/json")
            log("%s -> 200 [%d rule(s): %s]" % (line, len(rules), json.dumps(rules)))
        elif self.command == "DELETE":
            FAULTS.clear(bucket)
            self.answer(204)
            log(line + " -> 204")
        elif self.command == "GET":
            self.answer(200, json.dumps(FAULTS.report(bucket)).encode(), "application/json")
            log(line + " -> 200")
        else:
            self.answer(405, b"PUT, DELETE or GET\n", "text/plain")
            log(line + " -> 405")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, tls, upstream_port, upstream_tls):
        self.tls = tls
        self.upstream_port = upstream_port
        self.upstream_tls = upstream_tls
        super().__init__(("127.0.0.1", 0), Handler)

    def server_bind(self):
        # HTTPServer's own asks the resolver for a name it does not need.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def get_request(self):
        connection, address = self.socket.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.tls.wrap_socket(connection, server_side=True,
                                    do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        log("connection from %s: %s: %s" % (client_address, type(error).__name__, error))


def serve(cert, key, upstream_port, ca):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    upstream_tls = ssl.create_default_context(cafile=ca)
    server = Server(tls, int(upstream_port), upstream_tls)
    print("PORT %d" % server.server_address[1], flush=True)
    log("front on %d for https://127.0.0.1:%s" % (server.server_address[1], upstream_port))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


# ---------------------------------------------------------------- control client

def control(command, port, ca, bucket, rules=None):
    method = {"set": "PUT", "clear": "DELETE", "get": "GET"}[command]
    body = None
    if command == "set":
        try:
            parsed = json.loads(rules)
            if not isinstance(parsed, list):
                raise ValueError("the rules are a JSON list")
            for rule in parsed:
                check_rule(rule)
        except ValueError as e:
            sys.stderr.write("bad rules: %s\n" % e)
            return 1
        body = json.dumps(parsed).encode()
    try:
        connection = http.client.HTTPSConnection(
            "127.0.0.1", int(port), timeout=30, context=ssl.create_default_context(cafile=ca))
        connection.request(method, "%s/%s" % (CONTROL, urllib.parse.quote(bucket, safe="")),
                           body=body, headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        text = response.read().decode("utf-8", "replace")
        connection.close()
    except (OSError, http.client.HTTPException, ValueError) as e:
        sys.stderr.write("no answer from the front on %s: %s\n" % (port, e))
        return 1
    if response.status >= 300:
        sys.stderr.write("the front answered %d: %s\n" % (response.status, text.strip()))
        return 1
    if command == "get":
        print(text)
    return 0


def main():
    args = sys.argv[1:]
    if len(args) == 5 and args[0] == "set":
        sys.exit(control(*args))
    if len(args) == 4 and args[0] in ("clear", "get"):
        sys.exit(control(*args))
    if len(args) == 4 and args[0] not in ("set", "clear", "get"):
        serve(*args)
        return
    sys.stderr.write(__doc__)
    sys.exit(1)


if __name__ == "__main__":
    main()
