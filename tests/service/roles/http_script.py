"""Scripted HTTP answers and request records shared by the HTTPS roles.

An answer command: {"status": N, "json": value | "body": text, "content_type": text, "delay": seconds,
"silence": true (hold the connection, never answer), "drop": true (close it without an answer),
"times": N (only the next N requests, then the earlier answer), "location": URL (a Location header)}. Without "json" and "body", a 2xx
answer carries the role's default body for the path and any other status an empty body.
"""
import base64
import collections
import json
import socket
import threading
import urllib.parse

from edge_service import Role
from roles import tls_http

SILENCE_LIMIT = 120.0  # seconds a silent answer holds its connection at most


class Answer:
    def __init__(self, status=200, body=None, content_type="application/json", delay=0.0, silence=False,
                 drop=False, location=None):
        self.status = status
        self.body = body  # bytes, or None for the role's default
        self.content_type = content_type
        self.delay = delay
        self.silence = silence
        self.drop = drop
        self.location = location

    @staticmethod
    def from_command(cmd):
        body = None
        if "json" in cmd:
            body = json.dumps(cmd["json"]).encode()
        elif "body" in cmd:
            body = cmd["body"].encode()
        return Answer(int(cmd.get("status", 200)), body, cmd.get("content_type", "application/json"),
                      float(cmd.get("delay", 0)), bool(cmd.get("silence")), bool(cmd.get("drop")),
                      cmd.get("location"))


class AnswerScript:
    """The answers of one key (a path): a standing answer and a queue of one-off answers."""

    def __init__(self):
        self.lock = threading.Lock()
        self.standing = {}
        self.once = {}

    def set(self, key, answer, times=None):
        with self.lock:
            if times is None:
                self.standing[key] = answer
            else:
                self.once.setdefault(key, collections.deque()).append([answer, int(times)])

    def take(self, key):
        with self.lock:
            queue = self.once.get(key)
            if queue:
                entry = queue[0]
                entry[1] -= 1
                if entry[1] <= 0:
                    queue.popleft()
                return entry[0]
            return self.standing.get(key)

    def reset(self):
        with self.lock:
            self.standing.clear()
            self.once.clear()


def peer_subject(handler):
    """The client certificate's subject as "O=...,CN=...", or "" without one."""
    try:
        cert = handler.connection.getpeercert()
    except (AttributeError, ValueError):
        return ""
    if not cert:
        return ""
    short = {"organizationName": "O", "commonName": "CN", "countryName": "C", "organizationalUnitName": "OU"}
    return ",".join("%s=%s" % (short.get(k, k), v) for rdn in cert.get("subject", ()) for k, v in rdn)


def request_record(role_name, handler, body):
    url = urllib.parse.urlsplit(handler.path)
    entry = {
        "role": role_name,
        "method": handler.command,
        "target": handler.path,
        "path": url.path,
        "query": url.query,
        "params": urllib.parse.parse_qsl(url.query, keep_blank_values=True),
        "headers": [[k, v] for k, v in handler.headers.items()],
        "body": body.decode("utf-8", "replace"),
        "body_b64": base64.b64encode(body).decode(),
        "client_subject": peer_subject(handler),
        "client": "%s:%d" % handler.client_address[:2],
    }
    return entry


def deliver(handler, answer, default_body, stopping):
    """Sends `answer` (or holds or drops the connection as it says)."""
    if answer.drop:
        handler.close_connection = True
        try:
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        return
    if answer.silence:
        stopping.wait(SILENCE_LIMIT)
        handler.close_connection = True
        return
    if answer.delay > 0 and stopping.wait(answer.delay):
        return
    body = answer.body
    if body is None:
        body = default_body if 200 <= answer.status < 300 else b""
    try:
        headers = {"Location": answer.location} if answer.location else {}
        handler.reply(answer.status, body, answer.content_type, headers)
    except OSError:
        handler.close_connection = True


def recording_handler(role):
    """An HTTPS request handler that hands every request to `role.handle` and records TLS failures
    and unreadable request lines as the role's own records."""

    class Handler(tls_http.QuietHandler):
        def do_GET(self):
            role.handle(self)

        do_POST = do_PUT = do_DELETE = do_GET

        def tls_failed(self, error):
            role.record({"role": role.name, "tls_error": error, "client": "%s:%d" % self.client_address[:2]})

        def send_error(self, code, message=None, explain=None):
            # A request line the server cannot read (a target with blanks, say) still leaves a record.
            role.record({"role": role.name, "request_line": self.requestline, "status": code,
                         "error": message or ""})
            super().send_error(code, message, explain)

    return Handler


class ScriptedHttpsRole(Role):
    """An HTTPS role whose answers tests script: serving, the "reset" and "respond" commands and the
    stop. Subclasses give `handle(handler)`, `context()` and `scripted(cmd)`, which turns a "respond"
    command into (script key, Answer) or returns a reason text when it cannot."""

    def __init__(self, args):
        super().__init__(args)
        self.script = AnswerScript()
        self.stopping = threading.Event()
        self.servers = []

    def serve(self, host, port):
        """Listens on host (one address, or several joined by commas, all on the same port);
        returns the port."""
        for address in host.split(","):
            server, port = tls_http.serve(address, port, recording_handler(self), self.context())
            self.servers.append(server)
        return port

    def start(self):
        self.ready(self.serve(self.args.host, self.args.port))

    def on_command(self, cmd):
        kind = cmd.get("cmd")
        if kind == "reset":
            self.script.reset()
            return None
        if kind != "respond":
            return "unknown command"
        scripted = self.scripted(cmd)
        if isinstance(scripted, str):
            return scripted
        key, answer = scripted
        self.script.set(key, answer, cmd.get("times"))
        return None

    def stop(self):
        self.stopping.set()
        for server in self.servers:
            server.shutdown()
