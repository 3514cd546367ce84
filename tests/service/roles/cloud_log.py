"""The cloud log service: accepts signed posts of log groups and records what arrived."""
import hashlib
import hmac
import threading
import time
import urllib.parse

from edge_service import Role
from roles import protobuf_wire, tls_http


def decode_log_group_list(body):
    groups = []
    for number, _, group_bytes in protobuf_wire.fields(body):
        if number != 1:
            continue
        logs = []
        for gnum, _, log_bytes in protobuf_wire.fields(group_bytes):
            if gnum != 1:
                continue
            log = {"time": None, "contents": []}
            for lnum, _, value in protobuf_wire.fields(log_bytes):
                if lnum == 1:
                    log["time"] = value
                elif lnum == 2:
                    kv = {k: v.decode() for k, _, v in protobuf_wire.fields(value)}
                    log["contents"].append([kv.get(1, ""), kv.get(2, "")])
            logs.append(log)
        groups.append({"logs": logs})
    return groups


def expected_signature(secret, method, path, params, headers, sign_time):
    sign_key = hmac.new(secret.encode(), sign_time.encode(), hashlib.sha1).hexdigest()
    enc = lambda s: urllib.parse.quote(s, safe="")
    param_text = "&".join("%s=%s" % (k.lower(), enc(v)) for k, v in sorted(params.items()))
    header_text = "&".join("%s=%s" % (k.lower(), enc(v)) for k, v in sorted(headers.items()))
    http_string = "%s\n%s\n%s\n%s\n" % (method.lower(), path, param_text, header_text)
    string_to_sign = "sha1\n%s\n%s\n" % (sign_time, hashlib.sha1(http_string.encode()).hexdigest())
    return hmac.new(sign_key.encode(), string_to_sign.encode(), hashlib.sha1).hexdigest()


class CloudLog(Role):
    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--key-id", required=True)
        parser.add_argument("--key", required=True)

    def __init__(self, args):
        super().__init__(args)
        self.status = 200
        self.delay = 0.0
        self.hold = None  # while set, each post is recorded as received and answered on "release"
        self.lock = threading.Lock()

    def authorized(self, handler, path, params):
        fields = dict(urllib.parse.parse_qsl(handler.headers.get("Authorization", "")))
        if fields.get("q-ak") != self.args.key_id or fields.get("q-sign-algorithm") != "sha1":
            return False
        try:
            start, end = (int(x) for x in fields["q-sign-time"].split(";"))
        except (KeyError, ValueError):
            return False
        if not start - 300 <= time.time() <= end:
            return False
        names = [n for n in fields.get("q-header-list", "").split(";") if n]
        headers = {n: handler.headers.get(n, "") for n in names}
        sig = expected_signature(self.args.key, handler.command, path, params, headers, fields["q-sign-time"])
        return hmac.compare_digest(sig, fields.get("q-signature", ""))

    def start(self):
        role = self

        class Handler(tls_http.QuietHandler):
            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                params = dict(urllib.parse.parse_qsl(url.query))
                body = self.body()
                with role.lock:
                    status, delay, hold = role.status, role.delay, role.hold
                if hold is not None:
                    role.record({"received": True})
                    hold.wait(60)
                if delay:
                    time.sleep(delay)
                ok = role.authorized(self, url.path, params)
                if not ok:
                    status = 401
                entry = {"path": url.path, "topic": params.get("topic_id", ""), "authorized": ok,
                         "content_type": self.headers.get("Content-Type", ""), "status": status}
                try:
                    entry["groups"] = decode_log_group_list(body)
                except (ValueError, IndexError, UnicodeDecodeError) as e:
                    entry["decode_error"] = str(e)
                role.record(entry)
                self.send_response(status)
                self.send_header("X-Cls-Requestid", "req-%d" % int(time.time() * 1000))
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server, port = tls_http.serve(self.args.host, self.args.port, Handler,
                                           tls_http.make_context(self.args.pki))
        self.ready(port)

    def on_command(self, cmd):
        with self.lock:
            if cmd.get("cmd") == "respond":
                self.status = int(cmd["status"])
            elif cmd.get("cmd") == "delay":
                self.delay = float(cmd["seconds"])
            elif cmd.get("cmd") == "hold":
                self.hold = threading.Event()
            elif cmd.get("cmd") == "release":
                if self.hold is not None:
                    self.hold.set()
                self.hold = None
            else:
                return "unknown command"
        return None

    def stop(self):
        self.server.shutdown()


ROLE = CloudLog
