"""The update service: the version check and the package download (HTTPS, no client certificate).

    edge_service.py update [--domain update.edge.test]

At start it builds a small Debian package, "edge-update-probe" 2.10.3, with dpkg-deb; its files go
under /srv/edge-update-probe/. The package is signed with the test PKI's update signing key
(ECDSA P-256 over SHA-256, base64 in the reply's "signature"; "sha256" is the hex digest).

GET /zalvent/services/client_version_checking?platform=ubuntu22 answers
    {"version":"2.10.3","versionCode":210030,
     "downloadUrl":"https://<domain>/downloads/edge-client_2.10.3_amd64.deb","sha256":..,"signature":..}
GET /downloads/<anything>.deb sends the package. Anything else: 404.

Record per request: {"role":"update","method","target","path","query",...,"status","kind"} with
kind "check", "package" or "other".

Commands:
  {"cmd":"version", "reply": "newer" (default) | "equal" | "lower" | "string-code" | "no-version" |
      "not-json" | "error" (status 500) | "silence" (no answer at all),
      "url": text (the "downloadUrl" as given), "digest": "good" | "wrong" | "none",
      "signature": "good" | "wrong" (made with another key) | "none", "times": N (only the next N
      checks, then the standing answer)}
  {"cmd":"package", "mode": "length" (default) | "no-length" (no Content-Length, connection closed
      at the end) | "cut" (full length announced, half sent) | "slow" (sent in small timed pieces)}
  {"cmd":"reset"}
"""
import base64
import collections
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import threading

from edge_service import Role
from roles import http_script, tls_http

CHECK_PATH = "/zalvent/services/client_version_checking"
PACKAGE_NAME = "edge-update-probe"
PACKAGE_VERSION = "2.10.3"
PACKAGE_DIR = "/srv/edge-update-probe"


def build_package(workdir):
    root = os.path.join(workdir, "root")
    os.makedirs(os.path.join(root, "DEBIAN"))
    target = root + PACKAGE_DIR
    os.makedirs(target)
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: %s\nArchitecture: amd64\nMaintainer: edge-client tests <tests@edge.test>\n"
                "Description: update test package of the local access service\n" % (PACKAGE_NAME, PACKAGE_VERSION))
    with open(os.path.join(target, "VERSION"), "w") as f:
        f.write(PACKAGE_VERSION + "\n")
    # Enough payload that a download reports progress more than once.
    with open(os.path.join(target, "payload.bin"), "wb") as f:
        f.write(hashlib.sha256(b"edge").digest() * 4096)
    deb = os.path.join(workdir, "edge-client_%s_amd64.deb" % PACKAGE_VERSION)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", root, deb], check=True,
                   stdout=subprocess.DEVNULL)
    with open(deb, "rb") as f:
        return f.read()


def sign(data, key_file, workdir):
    path = os.path.join(workdir, "to-sign")
    with open(path, "wb") as f:
        f.write(data)
    out = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_file, path], check=True,
                         stdout=subprocess.PIPE).stdout
    return base64.b64encode(out).decode()


class Update(Role):
    name = "update"

    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--domain", default="update.edge.test")

    def __init__(self, args):
        super().__init__(args)
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.workdir = tempfile.mkdtemp(prefix="edge-update-")
        self.package = build_package(self.workdir)
        self.digest = hashlib.sha256(self.package).hexdigest()
        self.signature = sign(self.package, os.path.join(args.pki, "update-signing.key"), self.workdir)
        self.foreign_signature = sign(self.package, os.path.join(args.pki, "foreign-signing.key"), self.workdir)
        self.standing = {}
        self.once = collections.deque()
        self.mode = "length"

    def default_url(self):
        return "https://%s/downloads/edge-client_%s_amd64.deb" % (self.args.domain, PACKAGE_VERSION)

    def check_answer(self):
        with self.lock:
            if self.once:
                entry = self.once[0]
                entry[1] -= 1
                if entry[1] <= 0:
                    self.once.popleft()
                return entry[0]
            return self.standing

    def version_body(self, cmd):
        reply = cmd.get("reply", "newer")
        if reply == "not-json":
            return b"<html>not json</html>"
        body = {"version": PACKAGE_VERSION, "versionCode": 210030, "downloadUrl": cmd.get("url", self.default_url())}
        if reply == "equal":
            body["versionCode"] = 210020
        elif reply == "lower":
            body["versionCode"] = 210010
        elif reply == "string-code":
            body["versionCode"] = "210030"
        elif reply == "no-version":
            del body["version"]
        digest = cmd.get("digest", "good")
        if digest == "good":
            body["sha256"] = self.digest
        elif digest == "wrong":
            body["sha256"] = hashlib.sha256(b"something else").hexdigest()
        signature = cmd.get("signature", "good")
        if signature == "good":
            body["signature"] = self.signature
        elif signature == "wrong":
            body["signature"] = self.foreign_signature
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
                http_script.deliver(handler, http_script.Answer(silence=True), b"", self.stopping)
                return
            status = 500 if reply == "error" else 200
            entry["status"] = status
            self.record(entry)
            handler.reply(status, self.version_body(cmd) if status == 200 else b"")
            return
        if entry["path"].startswith("/downloads/") and entry["path"].endswith(".deb") and handler.command == "GET":
            entry["kind"] = "package"
            entry["status"] = 200
            entry["mode"] = self.mode
            self.record(entry)
            self.send_package(handler, self.mode)
            return
        entry["kind"] = "other"
        entry["status"] = 404
        self.record(entry)
        handler.reply(404, b"")

    def send_package(self, handler, mode):
        data = self.package
        handler.send_response(200)
        handler.send_header("Content-Type", "application/vnd.debian.binary-package")
        if mode != "no-length":
            handler.send_header("Content-Length", str(len(data)))
        else:
            handler.send_header("Connection", "close")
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
            handler.wfile.write(data)
            handler.wfile.flush()
            if mode == "no-length":
                handler.close_connection = True
        except OSError:
            handler.close_connection = True

    def start(self):
        self.server, bound = tls_http.serve(self.args.host, self.args.port, http_script.recording_handler(self),
                                            tls_http.make_context(self.args.pki))
        self.ready(bound)

    def on_command(self, cmd):
        kind = cmd.get("cmd")
        if kind == "reset":
            with self.lock:
                self.standing = {}
                self.once.clear()
                self.mode = "length"
            return None
        if kind == "version":
            with self.lock:
                if "times" in cmd:
                    self.once.append([cmd, int(cmd["times"])])
                else:
                    self.standing = cmd
            return None
        if kind == "package":
            self.mode = cmd.get("mode", "length")
            return None
        return "unknown command"

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        shutil.rmtree(self.workdir, ignore_errors=True)


ROLE = Update
