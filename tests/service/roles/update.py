"""The update service: the version check and the package download (HTTPS, no client certificate),
and beside it a plain-HTTP listener that serves nothing and records whatever reaches it.

    edge_service.py update [--domain update.edge.test] [--plain-port 80] [--package-dir DIR]

READY names the plain listener's port as "plain=<port>".

At start it builds three small Debian packages with dpkg-deb into the package directory (a
temporary one unless given), named <package>_<version>_amd64.deb, their files under /srv/<package>/:
    "2.10.3": edge-update-probe 2.10.3, the update (version code 210030)
    "2.10.1": edge-update-probe 2.10.1, an older one (210010)
    "other":  edge-update-other 2.10.3, another package (210030)

The signed manifest. The reply's "signature" (ECDSA P-256 over SHA-256, DER, base64) is made with
the test PKI's update signing key over this text, byte for byte: UTF-8, each line ended by one line
feed, nothing before the first line or after the last line feed:

    edge-client-update-manifest/1
    package=<the reply's "package">
    version=<the reply's "version">
    versionCode=<the reply's "versionCode" in decimal, no sign, no leading zeros>
    sha256=<the reply's "sha256": SHA-256 of the package file, 64 lower-case hex digits>

GET /zalvent/services/client_version_checking?platform=ubuntu22 answers
    {"version":"2.10.3","versionCode":210030,"package":"edge-update-probe",
     "downloadUrl":"https://<domain>/downloads/edge-client_2.10.3_amd64.deb","sha256":..,"signature":..}
GET /downloads/<anything> sends the package chosen by the "package" command. Anything else: 404.

Record per request: {"role":"update","method","target","path","query",...,"status","kind"} with
kind "check", "package", "other", or "plain" (the plain listener). A package answer that holds its
connection ("stall", "huge", "endless") adds {"kind":"package-end","mode","sent","client_closed"}
once it ends, and a silent check {"kind":"check-end","client_closed"}.

Commands:
  {"cmd":"version", "reply": "newer" (default) | "equal" | "lower" | "string-code" | "no-version" |
      "not-json" | "error" (status 500) | "silence" (no answer at all) | "redirect" (status 302 with
      a Location and the newer-version reply as its body),
      "url": text (the "downloadUrl" as given),
      "announce": {"version", "versionCode", "package"} (members replacing the announced ones),
      "digest": "good" (of the package served) | "wrong" | "none",
      "signature": "good" (of the announced manifest) | "wrong" (made with another key) | "none" |
          "replay" (the genuine signature of the served package's own manifest),
      "times": N (only the next N checks, then the standing answer)}
  {"cmd":"package", "serve": "2.10.3" (default) | "2.10.1" | "other",
      "mode": "length" (default) | "no-length" (no Content-Length, connection closed at the end) |
      "cut" (full length announced, half sent) | "slow" (sent in small timed pieces) | "stall" (full
      length announced, a quarter sent, then nothing until the client closes) | "huge" (600 MiB
      announced, nothing sent until the client closes) | "endless" (no length, 64 KiB pieces until
      the client closes, at most 256 MiB) | "missing" (status 404)}
  {"cmd":"reset"}
"""
import base64
import collections
import hashlib
import http.server
import json
import os
import select
import shutil
import ssl
import subprocess
import tempfile
import threading

from edge_service import Role
from roles import http_script, tls_http

CHECK_PATH = "/zalvent/services/client_version_checking"
PACKAGES = {
    "2.10.3": ("edge-update-probe", "2.10.3", 210030),
    "2.10.1": ("edge-update-probe", "2.10.1", 210010),
    "other": ("edge-update-other", "2.10.3", 210030),
}
HUGE_LENGTH = 600 * 1024 * 1024
ENDLESS_LIMIT = 256 * 1024 * 1024
HOLD_LIMIT = 120.0  # seconds a held connection waits for the client at most


def build_package(workdir, outdir, name, version):
    root = os.path.join(workdir, "root-%s-%s" % (name, version))
    os.makedirs(os.path.join(root, "DEBIAN"))
    target = os.path.join(root, "srv", name)
    os.makedirs(target)
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: %s\nArchitecture: amd64\nMaintainer: edge-client tests <tests@edge.test>\n"
                "Description: update test package of the local access service\n" % (name, version))
    with open(os.path.join(target, "VERSION"), "w") as f:
        f.write(version + "\n")
    # Enough payload that a download reports progress more than once.
    with open(os.path.join(target, "payload.bin"), "wb") as f:
        f.write(hashlib.sha256(b"edge").digest() * 4096)
    deb = os.path.join(outdir, "%s_%s_amd64.deb" % (name, version))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", root, deb], check=True,
                   stdout=subprocess.DEVNULL)
    with open(deb, "rb") as f:
        return f.read()


def manifest_text(package, version, version_code, sha256):
    return ("edge-client-update-manifest/1\npackage=%s\nversion=%s\nversionCode=%d\nsha256=%s\n"
            % (package, version, version_code, sha256)).encode()


def sign(data, key_file, workdir):
    fd, path = tempfile.mkstemp(dir=workdir)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    out = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_file, path], check=True,
                         stdout=subprocess.PIPE).stdout
    os.unlink(path)
    return base64.b64encode(out).decode()


def client_closed(connection, timeout):
    """True when the client closed the connection within `timeout` seconds."""
    try:
        readable, _, _ = select.select([connection], [], [], timeout)
        if not readable:
            return False
        return connection.recv(1) == b""
    except (OSError, ValueError, ssl.SSLError):
        return True


class Update(Role):
    name = "update"

    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--domain", default="update.edge.test")
        parser.add_argument("--plain-port", type=int, default=80)
        parser.add_argument("--package-dir", default="")

    def __init__(self, args):
        super().__init__(args)
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.workdir = tempfile.mkdtemp(prefix="edge-update-service-")
        outdir = args.package_dir or self.workdir
        self.key = os.path.join(args.pki, "update-signing.key")
        self.foreign_key = os.path.join(args.pki, "foreign-signing.key")
        self.packages = {}
        for kind, (name, version, code) in PACKAGES.items():
            data = build_package(self.workdir, outdir, name, version)
            digest = hashlib.sha256(data).hexdigest()
            self.packages[kind] = {"data": data, "digest": digest, "package": name, "version": version,
                                   "code": code,
                                   "signature": sign(manifest_text(name, version, code, digest), self.key,
                                                     self.workdir)}
        self.signatures = {}  # (manifest, key) -> signature, made once
        self.standing = {}
        self.once = collections.deque()
        self.mode = "length"
        self.serve = "2.10.3"

    def default_url(self):
        return "https://%s/downloads/edge-client_2.10.3_amd64.deb" % self.args.domain

    def check_answer(self):
        with self.lock:
            if self.once:
                entry = self.once[0]
                entry[1] -= 1
                if entry[1] <= 0:
                    self.once.popleft()
                return entry[0]
            return self.standing

    def signed(self, text, key):
        with self.lock:
            known = self.signatures.get((text, key))
        if known is None:
            known = sign(text, key, self.workdir)
            with self.lock:
                self.signatures[(text, key)] = known
        return known

    def version_body(self, cmd):
        reply = cmd.get("reply", "newer")
        if reply == "not-json":
            return b"<html>not json</html>"
        with self.lock:
            served = self.packages[self.serve]
        body = {"version": "2.10.3", "versionCode": 210030, "package": "edge-update-probe",
                "downloadUrl": cmd.get("url", self.default_url())}
        if reply == "equal":
            body["versionCode"] = 210020
        elif reply == "lower":
            body["versionCode"] = 210010
        body.update(cmd.get("announce", {}))
        digest = cmd.get("digest", "good")
        if digest == "good":
            body["sha256"] = served["digest"]
        elif digest == "wrong":
            body["sha256"] = hashlib.sha256(b"something else").hexdigest()
        signature = cmd.get("signature", "good")
        if signature in ("good", "wrong"):
            text = manifest_text(str(body.get("package", "")), str(body.get("version", "")),
                                 int(body.get("versionCode", 0)), str(body.get("sha256", "")))
            body["signature"] = self.signed(text, self.key if signature == "good" else self.foreign_key)
        elif signature == "replay":
            body["signature"] = served["signature"]
        if reply == "string-code":
            body["versionCode"] = str(body["versionCode"])
        elif reply == "no-version":
            del body["version"]
        return json.dumps(body).encode()

    def handle(self, handler):
        entry = http_script.request_record(self.name, handler, handler.body())
        if entry["path"] == CHECK_PATH and handler.command == "GET":
            entry["kind"] = "check"
            cmd = self.check_answer()
            reply = cmd.get("reply", "newer")
            entry["reply"] = reply
            if reply == "silence":
                entry["status"] = 0
                self.record(entry)
                closed = client_closed_within(handler, HOLD_LIMIT, self.stopping)
                self.record({"role": self.name, "kind": "check-end", "client_closed": closed})
                handler.close_connection = True
                return
            status = {"error": 500, "redirect": 302}.get(reply, 200)
            entry["status"] = status
            self.record(entry)
            headers = {"Location": self.default_url()} if reply == "redirect" else None
            handler.reply(status, self.version_body(cmd) if status != 500 else b"", headers=headers)
            return
        if entry["path"].startswith("/downloads/") and handler.command == "GET":
            with self.lock:
                mode, serve = self.mode, self.serve
            entry["kind"] = "package"
            entry["status"] = 404 if mode == "missing" else 200
            entry["mode"] = mode
            entry["serve"] = serve
            self.record(entry)
            if mode == "missing":
                handler.reply(404, b"")
                return
            self.send_package(handler, mode, self.packages[serve]["data"])
            return
        entry["kind"] = "other"
        entry["status"] = 404
        self.record(entry)
        handler.reply(404, b"")

    def send_package(self, handler, mode, data):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/vnd.debian.binary-package")
        if mode in ("no-length", "endless"):
            handler.send_header("Connection", "close")
        else:
            handler.send_header("Content-Length", str(HUGE_LENGTH if mode == "huge" else len(data)))
        handler.end_headers()
        try:
            if mode == "cut":
                handler.wfile.write(data[: len(data) // 2])
                handler.wfile.flush()
                handler.close_connection = True
                return
            if mode == "slow":
                step = max(1, len(data) // 8)
                for i in range(0, len(data), step):
                    handler.wfile.write(data[i:i + step])
                    handler.wfile.flush()
                    if self.stopping.wait(0.1):
                        return
                return
            if mode in ("stall", "huge"):
                sent = len(data) // 4 if mode == "stall" else 0
                handler.wfile.write(data[:sent])
                handler.wfile.flush()
                closed = client_closed_within(handler, HOLD_LIMIT, self.stopping)
                handler.close_connection = True
                self.record({"role": self.name, "kind": "package-end", "mode": mode, "sent": sent,
                             "client_closed": closed})
                return
            if mode == "endless":
                self.send_endless(handler, data)
                return
            handler.wfile.write(data)
            handler.wfile.flush()
            if mode == "no-length":
                handler.close_connection = True
        except OSError:
            handler.close_connection = True

    def send_endless(self, handler, data):
        piece = (data * (65536 // len(data) + 1))[:65536]
        sent = 0
        closed = False
        handler.close_connection = True
        while sent < ENDLESS_LIMIT and not self.stopping.is_set():
            try:
                handler.wfile.write(piece)
                handler.wfile.flush()
            except OSError:
                closed = True
                break
            sent += len(piece)
        self.record({"role": self.name, "kind": "package-end", "mode": "endless", "sent": sent,
                     "client_closed": closed})

    def start(self):
        self.server, bound = tls_http.serve(self.args.host, self.args.port, http_script.recording_handler(self),
                                            tls_http.make_context(self.args.pki))
        self.plain = PlainServer((self.args.host, self.args.plain_port), plain_handler(self))
        threading.Thread(target=self.plain.serve_forever, daemon=True).start()
        self.ready(bound, plain=self.plain.server_address[1])

    def on_command(self, cmd):
        kind = cmd.get("cmd")
        if kind == "reset":
            with self.lock:
                self.standing = {}
                self.once.clear()
                self.mode = "length"
                self.serve = "2.10.3"
            return None
        if kind == "version":
            with self.lock:
                if "times" in cmd:
                    self.once.append([cmd, int(cmd["times"])])
                else:
                    self.standing = cmd
            return None
        if kind == "package":
            serve = cmd.get("serve", "2.10.3")
            if serve not in self.packages:
                return "unknown package"
            with self.lock:
                self.mode = cmd.get("mode", "length")
                self.serve = serve
            return None
        return "unknown command"

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.plain.shutdown()
        shutil.rmtree(self.workdir, ignore_errors=True)


def client_closed_within(handler, limit, stopping):
    """Holds the connection until the client closes it (True), the role stops or `limit` passes."""
    waited = 0.0
    while waited < limit and not stopping.is_set():
        if client_closed(handler.connection, 0.25):
            return True
        waited += 0.25
    return False


class PlainServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def plain_handler(role):
    """Answers every plain-HTTP request with 404 and records it: the client must never come here."""

    class Handler(tls_http.QuietHandler):
        def setup(self):
            self.tls_error = None
            http.server.BaseHTTPRequestHandler.setup(self)

        def do_GET(self):
            entry = http_script.request_record(role.name, self, self.body())
            entry["kind"] = "plain"
            entry["status"] = 404
            role.record(entry)
            self.reply(404, b"")

        do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    return Handler


ROLE = Update
