#!/usr/bin/env python3
"""The maker's own services for tests, on 127.0.0.1: the dispatcher, the
metrics service, the token service and the revocation service, from their
wire formats. Records every request it gets and answers as the test tells
it. Prints "PORT <n>" once listening and serves until its standard input
closes. With "--dump FILE", also appends every request to the dispatcher and
the metrics service (path, headers, body) to FILE, a JSON object a line, for
the secret check at the end of the test run (passwords and tokens are meant
for the token and revocation services, which are not dumped).

Service paths:
  POST /dispatcher        the dispatcher: answers with the configured status
                          and body ({"settings": ..., "ttl": ...})
  GET  /update?...        the metrics service: 200 "ok" while up
  POST /oauth/token       the token service ("OauthToken"): a form-encoded
                          grant (client_id, grant_type, username, password,
                          tsa_token, auth_code, captcha, captcha_id, resend,
                          refresh_token). Scripted answers are used first, in
                          order; then it answers as a service with the users
                          the test made: 200 and JSON, either tokens
                          {"access_token", "expires_in", "refresh_token"} or
                          {"error", "error_code", ...}: 3 wrong login or
                          password, 15 second step required ("tsa_token",
                          "totp", "captcha_url"; again for "resend"), 17
                          wrong code, 6 unknown refresh or second-step token.
                          An "authorization_code" grant takes any code that
                          starts with "good", once.
                          Tokens it issues hold the secret marker and the
                          characters + / = & %.
  GET  /revoke?refresh_token=...
                          the revocation service ("RevokeRefreshToken"):
                          forgets the token (query decoded as a form) and
                          answers 200, or as configured

Control paths (JSON bodies):
  POST /control/dispatcher  {"status": 200, "body": "...", "delay": 0.0,
                             "stall": false}
  POST /control/metrics     {"mode": "up" | "reset" | "error" | "stall"}
  POST /control/oauth       {"answers": [{"status", "body", "delay", "stall",
                             "reset", "repeat"}, ...]}: appended to the
                             scripted answers; one that repeats answers every
                             request until /control/clear
  POST /control/users       {"NAME": {"password", "totp": null|0|1|2, "code",
                             "captcha"}, ...}: replaces the users
  POST /control/revoke      {"status": 200, "stall": false}
  GET  /control/requests?kind=dispatcher|metrics|oauth|revoke
                          [{"path", "body", "content_type", "time"}, ...]
  POST /control/clear     forgets the recorded requests
"""
import http.server
import itertools
import json
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
STATE = {
    "dispatcher": {"status": 200, "body": "{}", "delay": 0.0, "stall": False},
    "metrics": {"mode": "up"},
    "oauth": {"answers": []},
    "revoke": {"status": 200, "stall": False},
}
REQUESTS = {"dispatcher": [], "metrics": [], "oauth": [], "revoke": []}
# The token service's accounts and what it issued.
USERS = {}
REFRESH_TOKENS = set()
SECOND_STEPS = {}  # tsa_token -> user name
USED_CODES = set()
SERIAL = itertools.count(1)
SECRET_MARKER = "KVSECRET"


def issue(kind):
    # Characters a client must encode to send the token back unaltered.
    return "%s-%s-%d+/=&%%" % (SECRET_MARKER, kind, next(SERIAL))


def tokens_answer(with_refresh=True):
    answer = {"access_token": issue("access"), "expires_in": 3600}
    if with_refresh:
        refresh = issue("refresh")
        REFRESH_TOKENS.add(refresh)
        answer["refresh_token"] = refresh
    return answer


def second_step(name, user, tsa_token=None):
    if tsa_token is None:
        tsa_token = issue("tsa")
        SECOND_STEPS[tsa_token] = name
    return {"error": "need_2fa", "error_code": 15, "tsa_token": tsa_token,
            "totp": user.get("totp") or 0,
            "captcha_url": user.get("captcha_url", "")}


def grant(form):
    """What the service answers to a grant, under LOCK."""
    kind = form.get("grant_type", "")
    if kind == "refresh_token":
        token = form.get("refresh_token", "")
        if token not in REFRESH_TOKENS:
            return {"error": "invalid_grant", "error_code": 6}
        return tokens_answer(with_refresh=False)
    if kind == "authorization_code":
        # Codes that start with "good" are valid, once each.
        code = form.get("code", "")
        if not code.startswith("good") or code in USED_CODES:
            return {"error": "invalid_grant", "error_code": 17}
        USED_CODES.add(code)
        return tokens_answer()
    if kind != "password":
        return {"error": "unsupported_grant_type", "error_code": 2}
    if "tsa_token" in form:
        name = SECOND_STEPS.get(form["tsa_token"])
        if name is None or name != form.get("username"):
            return {"error": "invalid_grant", "error_code": 6}
        user = USERS[name]
        if form.get("resend") == "1":
            user["sms"] = user.get("sms", 0) + 1
            return second_step(name, user, form["tsa_token"])
        if form.get("auth_code") != user.get("code") or (
                user.get("captcha") and form.get("captcha") != user["captcha"]):
            return {"error": "invalid_grant", "error_code": 17}
        del SECOND_STEPS[form["tsa_token"]]
        return tokens_answer()
    user = USERS.get(form.get("username", ""))
    if user is None or user.get("password") != form.get("password"):
        return {"error": "invalid_grant", "error_code": 3}
    if user.get("totp") is not None:
        return second_step(form["username"], user)
    return tokens_answer()

SHUTDOWN = threading.Event()
DUMP = {"file": None}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # One segment per answer, sent at once: no Nagle wait for the client's
    # delayed acknowledgement between headers and body.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _send(self, code, body, content_type="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _reset(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def _body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def _record(self, kind, body=b""):
        with LOCK:
            if DUMP["file"] is not None and kind in ("dispatcher", "metrics"):
                DUMP["file"].write(json.dumps({
                    "kind": kind, "path": self.path, "headers": str(self.headers),
                    "body": body.decode("utf-8", "replace")}) + "\n")
                DUMP["file"].flush()
            REQUESTS[kind].append({
                "path": self.path,
                "body": body.decode("utf-8", "replace"),
                "content_type": self.headers.get("Content-Type", ""),
                "time": time.time(),
            })

    def do_GET(self):
        if self.path.startswith("/update?"):
            self._record("metrics")
            with LOCK:
                mode = STATE["metrics"]["mode"]
            if mode == "reset":
                self._reset()
            elif mode == "error":
                self._send(503, b"{}")
            elif mode == "stall":
                SHUTDOWN.wait(3600)
            else:
                self._send(200, b"ok", "text/plain")
        elif self.path.startswith("/revoke?"):
            self._record("revoke")
            query = urllib.parse.urlsplit(self.path).query
            form = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            with LOCK:
                REFRESH_TOKENS.discard(form.get("refresh_token", ""))
                answer = dict(STATE["revoke"])
            if answer.get("stall"):
                SHUTDOWN.wait(3600)
                return
            self._send(answer["status"], b"{}")
        elif self.path.startswith("/control/requests"):
            kind = self.path.split("kind=")[-1]
            with LOCK:
                body = json.dumps(REQUESTS.get(kind, [])).encode()
            self._send(200, body)
        else:
            self._send(404, b"{}")

    def do_POST(self):
        body = self._body()
        if self.path == "/dispatcher":
            self._record("dispatcher", body)
            with LOCK:
                answer = dict(STATE["dispatcher"])
            if answer.get("stall"):
                SHUTDOWN.wait(3600)
                return
            if answer.get("delay"):
                time.sleep(answer["delay"])
            self._send(answer["status"], answer["body"].encode())
        elif self.path == "/oauth/token":
            self._record("oauth", body)
            form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"),
                                               keep_blank_values=True))
            with LOCK:
                scripted = STATE["oauth"]["answers"]
                answer = None
                if scripted:
                    answer = scripted[0] if scripted[0].get("repeat") else scripted.pop(0)
                if answer is None:
                    reply = json.dumps(grant(form)).encode()
            if answer is None:
                self._send(200, reply)
                return
            if answer.get("stall"):
                SHUTDOWN.wait(3600)
                return
            if answer.get("delay"):
                time.sleep(answer["delay"])
            if answer.get("reset"):
                self._reset()
                return
            self._send(answer.get("status", 200), answer.get("body", "").encode())
        elif self.path == "/control/oauth":
            with LOCK:
                STATE["oauth"]["answers"].extend(json.loads(body)["answers"])
            self._send(200, b"{}")
        elif self.path == "/control/users":
            with LOCK:
                USERS.clear()
                USERS.update(json.loads(body))
            self._send(200, b"{}")
        elif self.path == "/control/revoke":
            with LOCK:
                STATE["revoke"] = {"status": 200, "stall": False}
                STATE["revoke"].update(json.loads(body))
            self._send(200, b"{}")
        elif self.path == "/control/dispatcher":
            with LOCK:
                STATE["dispatcher"] = {"status": 200, "body": "{}", "delay": 0.0,
                                       "stall": False}
                STATE["dispatcher"].update(json.loads(body))
            self._send(200, b"{}")
        elif self.path == "/control/metrics":
            with LOCK:
                STATE["metrics"].update(json.loads(body))
            self._send(200, b"{}")
        elif self.path == "/control/clear":
            with LOCK:
                for requests in REQUESTS.values():
                    requests.clear()
                STATE["oauth"]["answers"].clear()
            self._send(200, b"{}")
        else:
            self._send(404, b"{}")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--dump":
        DUMP["file"] = open(sys.argv[2], "a", encoding="utf-8")
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        sys.stdin.read()  # until the test closes our standard input
    finally:
        SHUTDOWN.set()
        server.shutdown()


if __name__ == "__main__":
    main()
