#!/usr/bin/env python3
"""A scripted S3 server over HTTPS on 127.0.0.1, for what no real S3 server
does on demand. Prints "PORT <n>" once listening and serves until killed.

usage: scripted_s3_server.py CERT KEY

Signatures are not checked. The bucket name (up to its first ".", so that
tests can keep their requests apart) picks the behaviour (path-style
requests, "/BUCKET/KEY" or "/BUCKET?QUERY"); every request is recorded per
bucket, and GET /__requests/BUCKET gives them back, one line each:
"METHOD PATH?QUERY" followed by " copy-source=..." and " if-match=..." when
those headers came.

Buckets:
  keyerror-1          ListObjectsV2: the marker "a/" with size 5
  keyerror-2          the key "x//y"
  keyerror-3          any one-level listing holds the key "<prefix>f/"
  keyerror-4          a common prefix without its trailing "/"
  keyerror-5          an object without ETag
  status-403          every request answers 403 (AccessDenied)
  status-403-signature  every request answers 403 (SignatureDoesNotMatch)
  status-404          every request answers 404 (NoSuchBucket)
  status-500          every request answers 500 (InternalError)
  status-501          every request answers 501 (NotImplemented)
  malformed           a listing cut inside an element
  empty               200 with an empty body
  endless             a listing whose body never ends (bytes until the
                      client gives up)
  stall               a listing that sends its headers, then nothing
  same-token          every page names the same continuation token again
  copy-412            PUT with x-amz-copy-source answers 412
                      PreconditionFailed; DELETE answers 204
  copy-200-error      PUT with x-amz-copy-source answers 200 with an Error
                      document; DELETE answers 204
  copy-200-error-ns   as copy-200-error, the Error element with a namespace
  delete-200          DELETE answers 200 with an empty body
  not-a-listing       a listing answers 200 with an Error document
  truncated-no-token  a listing page says IsTruncated true and names no token
  token-cycle         pages A -> B -> A: the second page leads back to the first
  tokens              three pages of one key each; the continuation tokens
                      hold "/", "+" and "=" and must come back intact
                      (any other token is 400)
  million-N           N keys "dNNN/fNNNNNNN" (1000 folders), pages of 1000
                      built in memory in advance: for benchmarks
  upload-500, upload-503, upload-408, upload-403
                      POST ?uploads gives the upload id "up+1/="; every part
                      answers with that status
  upload-stall        every part's body is read, then no answer comes
  upload-reset        every part's connection is reset after 64 KiB of its body
  read-reset          GET: 1000 bytes announced, 500 sent, then a reset
  read-short          GET: 1000 bytes announced, 500 sent, then the end
  read-stall          GET: 1000 bytes announced, 10 sent, then nothing
  read-norange        GET: 200 with the whole 1000 bytes, whatever Range asks
                      (a listing of any read-* bucket holds that object, "f")
"""
import hashlib
import http.server
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

REQUESTS = {}
LOCK = threading.Lock()
DATE = "2026-12-01T10:00:00.000Z"
ETAG = "&quot;0cc175b9c0f1b6a831c399e269772661&quot;"
TOKENS = ["first/page+one=", "second/page+two=="]
PAGES = {}
STATUS_ERRORS = {
    "status-403": (403, "AccessDenied"),
    "status-403-signature": (403, "SignatureDoesNotMatch"),
    "status-404": (404, "NoSuchBucket"),
    "status-500": (500, "InternalError"),
    "status-501": (501, "NotImplemented"),
}


def contents(key, size=0, etag=ETAG, date=DATE):
    parts = ["<Contents><Key>%s</Key>" % key, "<LastModified>%s</LastModified>" % date]
    if etag is not None:
        parts.append("<ETag>%s</ETag>" % etag)
    parts.append("<Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>" % size)
    return "".join(parts)


def result(body, token=None):
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
            "<Name>b</Name><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>")
    tail = "<IsTruncated>%s</IsTruncated>" % ("true" if token else "false")
    if token:
        tail += "<NextContinuationToken>%s</NextContinuationToken>" % token
    return (head + body + tail + "</ListBucketResult>").encode()


def million_pages(n):
    if n in PAGES:
        return PAGES[n]
    pages = []
    for start in range(0, n, 1000):
        body = "".join(
            contents("d%03d/f%07d" % (i % 1000, i), 1000 + i % 7,
                     "&quot;%032x&quot;" % i) for i in range(start, min(n, start + 1000)))
        token = "p%d" % (start // 1000 + 1) if start + 1000 < n else None
        pages.append(result(body, token))
    PAGES[n] = pages
    return pages


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body=b"", content_type="application/xml", length=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def error(self, code, name):
        self.send(code, ("<?xml version=\"1.0\"?><Error><Code>%s</Code>"
                         "<Message>scripted</Message></Error>" % name).encode())

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path.startswith("/__requests/"):
            with LOCK:
                lines = REQUESTS.get(path[len("/__requests/"):], [])
                self.send(200, "".join(line + "\n" for line in lines).encode(), "text/plain")
            return
        bucket, _, key = path.lstrip("/").partition("/")
        if (self.command == "PUT" and bucket.startswith("upload-reset") and
                "partNumber" in url.query):
            self.rfile.read(65536)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        self.received = self.body()
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        line = "%s %s" % (self.command, self.path)
        for header, name in (("x-amz-copy-source", "copy-source"),
                             ("x-amz-copy-source-if-match", "if-match")):
            if self.headers.get(header) is not None:
                line += " %s=%s" % (name, self.headers.get(header))
        with LOCK:
            REQUESTS.setdefault(bucket, []).append(line)
        self.serve(bucket, key, query)

    def serve(self, bucket, key, query):
        # "copy-412.t1" behaves as "copy-412": tests keep their requests apart.
        bucket = bucket.split(".")[0]
        prefix = query.get("prefix", [""])[0]
        listing = self.command == "GET" and not key and "list-type" in query
        if bucket in STATUS_ERRORS:
            return self.error(*STATUS_ERRORS[bucket])
        if self.command == "DELETE":
            if bucket == "delete-200":
                return self.send(200)
            return self.send(204)
        if self.command == "PUT" and self.headers.get("x-amz-copy-source") is not None:
            if bucket == "copy-412":
                return self.error(412, "PreconditionFailed")
            if bucket == "copy-200-error":
                return self.send(200, b"<?xml version=\"1.0\"?><Error><Code>InternalError"
                                      b"</Code></Error>")
            if bucket == "copy-200-error-ns":
                return self.send(200, b"<?xml version=\"1.0\"?><Error xmlns=\"http://s3.amazonaws"
                                      b".com/doc/2006-03-01/\"><Code>InternalError</Code>"
                                      b"<Message>We encountered an internal error.</Message>"
                                      b"</Error>")
            return self.send(200, ("<CopyObjectResult><ETag>%s</ETag></CopyObjectResult>"
                                   % ETAG).encode())
        if self.command == "POST" and "uploads" in query:
            return self.send(200, b"<?xml version=\"1.0\"?><InitiateMultipartUploadResult>"
                                  b"<Bucket>b</Bucket><Key>k</Key><UploadId>up+1/=</UploadId>"
                                  b"</InitiateMultipartUploadResult>")
        if self.command == "PUT" and "partNumber" in query:
            if bucket.startswith("upload-") and bucket[7:].isdigit():
                return self.error(int(bucket[7:]), "Scripted")
            if bucket == "upload-stall":
                time.sleep(60)
                self.close_connection = True
                return
        if self.command == "PUT":
            self.send_response(200)
            self.send_header("ETag", '"%s"' % hashlib.md5(self.received).hexdigest())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.command == "GET" and bucket == "read-norange" and not listing:
            self.send_response(200)
            self.send_header("ETag", '"%s"' % hashlib.md5(b"x" * 1000).hexdigest())
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            return
        if self.command == "GET" and bucket.startswith("read-") and not listing:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("ETag", '"0cc175b9c0f1b6a831c399e269772661"')
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * (10 if bucket == "read-stall" else 500))
            self.wfile.flush()
            if bucket == "read-reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
            elif bucket == "read-stall":
                time.sleep(60)
            self.close_connection = True
            return
        if not listing:
            return self.error(404, "NoSuchKey")
        if bucket == "keyerror-1":
            return self.send(200, result(contents("a/", 5)))
        if bucket == "keyerror-2":
            return self.send(200, result(contents("x//y", 1)))
        if bucket == "keyerror-3":
            return self.send(200, result(contents(prefix + "f/", 0)))
        if bucket == "keyerror-4":
            return self.send(200, result("<CommonPrefixes><Prefix>%snoslash</Prefix>"
                                         "</CommonPrefixes>" % prefix))
        if bucket == "keyerror-5":
            return self.send(200, result(contents("noetag", 1, etag=None)))
        if bucket == "malformed":
            return self.send(200, result(contents("a", 1))[:150])
        if bucket == "empty":
            return self.send(200, b"")
        if bucket == "endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"<a>" * 20000
            chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
            try:
                for _ in range(100000):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if bucket == "stall":
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
            return
        if bucket == "not-a-listing":
            return self.send(200, b"<?xml version=\"1.0\"?><Error><Code>SlowDown</Code>"
                                  b"<Message>Reduce your request rate.</Message></Error>")
        if bucket == "truncated-no-token":
            return self.send(200, result(contents("k", 1)).replace(
                b"<IsTruncated>false</IsTruncated>", b"<IsTruncated>true</IsTruncated>"))
        if bucket == "token-cycle":
            token = query.get("continuation-token", [None])[0]
            if token is None or token == "B":
                return self.send(200, result(contents("k0", 1), "A"))
            return self.send(200, result(contents("k1", 1), "B"))
        if bucket == "same-token":
            return self.send(200, result(contents("k", 1), "again"))
        if bucket == "tokens":
            token = query.get("continuation-token", [None])[0]
            if token is None:
                return self.send(200, result(contents("k0", 1), TOKENS[0]))
            if token == TOKENS[0]:
                return self.send(200, result(contents("k1", 1), TOKENS[1]))
            if token == TOKENS[1]:
                return self.send(200, result(contents("k2", 1)))
            return self.error(400, "InvalidArgument")
        if bucket.startswith("read-"):
            # The object whose reads misbehave, for drives to list.
            return self.send(200, result(contents("f", 1000)))
        if bucket.startswith("million-"):
            pages = million_pages(int(bucket[len("million-"):]))
            token = query.get("continuation-token", ["p0"])[0]
            try:
                index = int(token[1:])
                return self.send(200, pages[index])
            except (ValueError, IndexError):
                return self.error(400, "InvalidArgument")
        return self.send(200, result(""))

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().server_bind()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
