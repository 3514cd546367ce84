"""The update service: the version check and the package download (HTTPS, no client certificate),
and beside it a plain-HTTP listener that serves nothing and records whatever reaches it.

    edge_service.py update [--domain update.edge.test] [--plain-port 80] [--package-dir DIR]

READY names the plain listener's port as "plain=<port>".

At start it builds small Debian packages with dpkg-deb into the package directory (a temporary one
unless given), their files under /srv/<package>/. The client's own package (the local deployment's
package name) is "edge-client":
    "2.10.3": edge-client 2.10.3, the update (version code 210030), edge-client_2.10.3_amd64.deb
    "2.10.1": edge-client 2.10.1, an older one (210010), edge-client_2.10.1_amd64.deb
    "other":  edge-update-other 2.10.3, another package (210030), edge-update-other_2.10.3_amd64.deb
and variants of edge-client 2.10.3, each edge-client_2.10.3_amd64+<variant>.deb:
    "setsid-hang":   its postinst starts a child in a session of its own (which writes its process id
                     to /srv/edge-client/setsid-child and sleeps), then sleeps for 600 s
    "setsid-daemon": its postinst starts such a child and ends at once (with 0)
    "tty":           its postinst opens /dev/tty (reads nothing) and says whether it could
                     ("postinst opened the terminal" or "postinst: no terminal to open"), then ends
                     with 0
    "needs-missing": it depends on edge-update-missing, which no one has (dpkg leaves it unpacked)
    "late-words":    its postinst says it started, marks /srv/edge-client/postinst-started, sleeps
                     3 s, then writes ten lines to its standard output and ten to its standard error
                     and ends with 0 (a client gone meanwhile must not cut it)
    "held-files":    its postinst puts a file in its TMPDIR (the package folder's "tmp"), notes the
                     inode of the package file beside that folder, marks
                     /srv/edge-client/postinst-started and waits (60 s at most) for
                     /srv/edge-client/go-on; then it writes "kept" to /srv/edge-client/files and ends
                     with 0 when both are still there, else "gone" and ends with 1
    "fork-hopper":   its postinst starts /srv/edge-client/hopper and ends after 0.5 s: the hopper
                     ignores SIGTERM and SIGHUP, adds a line to /srv/edge-client/hops, forks into a
                     session of its own and ends, its child doing the same again, until
                     /srv/edge-client/stop-hopping exists

The signed manifest. The reply's "signature" (ECDSA P-256 over SHA-256, DER, base64) is made with
the test PKI's update signing key over this text, byte for byte: UTF-8, each line ended by one line
feed, nothing before the first line or after the last line feed:

    edge-client-update-manifest/3
    package=<the reply's "package">
    platform=<the reply's "platform">
    architecture=<the reply's "architecture">
    version=<the reply's "version">
    versionCode=<the reply's "versionCode" in decimal, no sign, no leading zeros>
    sha256=<the reply's "sha256": SHA-256 of the package file, 64 lower-case hex digits>
    issued=<the reply's "issued": when the answer was made, seconds since 1970-01-01 UTC, decimal>

Every answer is made and signed anew at its request, "issued" the time then (unless the command
names another). (The earlier forms are no longer taken: "edge-client-update-manifest/1" without the
platform and architecture lines, "/2" without the time.)

GET /zalvent/services/client_version_checking?platform=ubuntu22 answers
    {"version":"2.10.3","versionCode":210030,"package":"edge-client","platform":"ubuntu22",
     "architecture":"amd64","downloadUrl":"https://<domain>/downloads/edge-client_2.10.3_amd64.deb",
     "sha256":..,"issued":..,"signature":..}
GET /downloads/<anything> sends the package chosen by the "package" command. Anything else: 404.

Record per request: {"role":"update","method","target","path","query",...,"status","kind"} with
kind "check", "package", "other", or "plain" (the plain listener). A package answer that holds its
connection ("stall", "huge", "endless", "endless-chunked", "endless-headers", "head-hold", "trickle") adds
{"kind":"package-end","mode","sent","client_closed"} once it ends, and a silent or endless check
{"kind":"check-end","reply","sent","client_closed"} ("sent": the bytes written after the request).

Commands:
  {"cmd":"version", "reply": "newer" (default) | "equal" | "lower" | "string-code" | "no-version" |
      "not-json" | "bare" ({"downloadUrl":"x","version":"0","versionCode":1}, nothing else) |
      "error" (status 500) | "silence" (no answer at all) | "redirect" (status 302 with
      a Location and the newer-version reply as its body) | "chunked" (the newer-version reply in
      chunks, with a chunk extension and a trailer) | "huge" (the newer-version reply with a member of
      1 MiB of blanks, its length announced) | "huge-unannounced" (the same without a length, the
      connection closed at the end) | "gzip" (the huge reply packed with gzip, Content-Encoding gzip,
      whatever the request asked for) | "endless-headers" (a status line, then header lines of 1000
      bytes until the client closes, at most 1 GiB),
      "url": text (the "downloadUrl" as given),
      "announce": {"version", "versionCode", "package", "platform", "architecture"} (members
          replacing the announced ones),
      "digest": "good" (of the package served) | "wrong" | "none",
      "issued": N (the answer's time: N seconds since the epoch) | "age": N (N seconds before now;
          below 0 after now) | neither (now) | "issued": "none" (no time in the answer),
      "signature": "good" (of the announced manifest) | "wrong" (made with another key) | "none" |
          "replay" (the genuine signature of the served package's own manifest, made at the
          service's start) |
          "first-form" (the signing key's signature over the announced values in the first form) |
          "second-form" (the same in the second form, without the time),
      "times": N (only the next N checks, then the standing answer)}
  {"cmd":"package", "serve": "2.10.3" (default) | "2.10.1" | "other" | a variant's name,
      "mode": "length" (default) | "no-length" (no Content-Length, connection closed at the end) |
      "chunked" (in chunks of 4 KiB) | "cut" (full length announced, half sent) | "slow" (sent in
      eight pieces, "interval" seconds (0.1 unless given) apart) | "stall" (full length announced, "fraction" of it (0.25 unless given)
      sent at once in pieces of 1 KiB, then nothing until the client closes) | "trickle" (full
      length announced, one byte every "interval" seconds (25 unless given) until the client
      closes) | "huge" (600 MiB announced, nothing sent until the client closes) | "endless" (no
      length, 64 KiB pieces until the client closes, at most 256 MiB) | "endless-chunked" (chunks
      of 64 KiB until the client closes, at most 256 MiB) | "endless-headers" (as for the check) |
      "head-hold" (the status line, then nothing until the client closes) | "missing" (status 404)}
  {"cmd":"reset"}
"""
import base64
import collections
import gzip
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
import time

from edge_service import Role
from roles import http_script, tls_http

CHECK_PATH = "/zalvent/services/client_version_checking"
OWN_PACKAGE = "edge-client"
PLATFORM = "ubuntu22"
ARCHITECTURE = "amd64"
PACKAGES = {
    "2.10.3": (OWN_PACKAGE, "2.10.3", 210030),
    "2.10.1": (OWN_PACKAGE, "2.10.1", 210010),
    "other": ("edge-update-other", "2.10.3", 210030),
}
# A child in a session of its own that says who it is, for the maintainer scripts below: its process
# id as the machine's /proc names it (the installer may run in a PID namespace of its own, where $$
# is another number).
SETSID_CHILD = "setsid sh -c 'read -r pid rest < /proc/self/stat; echo $pid > /srv/%s/setsid-child; exec sleep 600' &\n" % OWN_PACKAGE
VARIANTS = {
    "setsid-hang": {"postinst": SETSID_CHILD + "sleep 600\n"},
    # The child has written its pid before the postinst ends (else the installation's end may take it
    # first, and nothing shows that it was there).
    "setsid-daemon": {"postinst": SETSID_CHILD + "for i in $(seq 100); do [ -s /srv/%s/setsid-child ] && break; "
                                                 "sleep 0.05; done\nexit 0\n" % OWN_PACKAGE},
    "tty": {"postinst": "if (exec 3< /dev/tty) 2>/dev/null; then echo 'postinst opened the terminal'; "
                        "else echo 'postinst: no terminal to open'; fi\nexit 0\n"},
    "needs-missing": {"depends": "edge-update-missing"},
    "late-words": {"postinst": "echo 'postinst: started'\n: > /srv/%s/postinst-started\nsleep 3\n"
                               "for i in 1 2 3 4 5 6 7 8 9 10; do\n"
                               "  echo \"postinst: late word $i\"\n  echo \"postinst: late warning $i\" >&2\n"
                               "done\nexit 0\n" % OWN_PACKAGE},
    "held-files": {"postinst": "package=\"${{TMPDIR%/tmp}}/{0}_2.10.3_amd64.deb\"\n"
                               ": > \"$TMPDIR/postinst-file\"\ninode=$(stat -c %i \"$package\")\n"
                               ": > /srv/{0}/postinst-started\ni=0\n"
                               "while [ ! -e /srv/{0}/go-on ] && [ $i -lt 600 ]; do\n"
                               "  sleep 0.1; i=$((i + 1))\ndone\n"
                               "if [ -e \"$TMPDIR/postinst-file\" ] && "
                               "[ \"$(stat -c %i \"$package\" 2>/dev/null)\" = \"$inode\" ]; then\n"
                               "  echo kept > /srv/{0}/files\n  exit 0\nfi\n"
                               "echo gone > /srv/{0}/files\nexit 1\n".format(OWN_PACKAGE)},
    "fork-hopper": {"postinst": "cat > /srv/{0}/hopper <<'EOF'\n#!/bin/sh\ntrap '' TERM HUP\n"
                                "[ -e /srv/{0}/stop-hopping ] && exit 0\necho hop >> /srv/{0}/hops\n"
                                "exec setsid -f /srv/{0}/hopper\nEOF\n"
                                "chmod 0755 /srv/{0}/hopper\n/srv/{0}/hopper &\nsleep 0.5\nexit 0\n"
                                .format(OWN_PACKAGE)},
}
HUGE_LENGTH = 600 * 1024 * 1024
ENDLESS_LIMIT = 256 * 1024 * 1024
ENDLESS_HEADERS_LIMIT = 1024 * 1024 * 1024
HUGE_ANSWER_PAD = 1024 * 1024
HOLD_LIMIT = 120.0  # seconds a held connection waits for the client at most


def build_package(workdir, outdir, name, version, variant=None):
    extra = VARIANTS.get(variant, {})
    root = os.path.join(workdir, "root-%s-%s-%s" % (name, version, variant or "plain"))
    os.makedirs(os.path.join(root, "DEBIAN"))
    target = os.path.join(root, "srv", name)
    os.makedirs(target)
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: edge-client tests <tests@edge.test>\n"
                % (name, version, ARCHITECTURE))
        if "depends" in extra:
            f.write("Depends: %s\n" % extra["depends"])
        f.write("Description: update test package of the local access service\n")
    if "postinst" in extra:
        script = os.path.join(root, "DEBIAN", "postinst")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n" + extra["postinst"])
        os.chmod(script, 0o755)
    with open(os.path.join(target, "VERSION"), "w") as f:
        f.write(version + "\n")
    # Enough payload that a download reports progress more than once.
    with open(os.path.join(target, "payload.bin"), "wb") as f:
        f.write(hashlib.sha256(b"edge").digest() * 4096)
    deb = os.path.join(outdir, "%s_%s_%s%s.deb" % (name, version, ARCHITECTURE, "+" + variant if variant else ""))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", root, deb], check=True,
                   stdout=subprocess.DEVNULL)
    with open(deb, "rb") as f:
        return f.read()


def manifest_text(package, platform, architecture, version, version_code, sha256, issued):
    return ("edge-client-update-manifest/3\npackage=%s\nplatform=%s\narchitecture=%s\nversion=%s\n"
            "versionCode=%d\nsha256=%s\nissued=%d\n"
            % (package, platform, architecture, version, version_code, sha256, issued)).encode()


def second_form_text(package, platform, architecture, version, version_code, sha256):
    """The manifest's second form, which named no time."""
    return ("edge-client-update-manifest/2\npackage=%s\nplatform=%s\narchitecture=%s\nversion=%s\n"
            "versionCode=%d\nsha256=%s\n" % (package, platform, architecture, version, version_code, sha256)).encode()


def first_form_text(package, version, version_code, sha256):
    """The manifest's earlier form, which named neither platform nor architecture."""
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
        builds = [(kind, name, version, code, None) for kind, (name, version, code) in PACKAGES.items()]
        builds += [(variant, OWN_PACKAGE, "2.10.3", 210030, variant) for variant in VARIANTS]
        started = int(time.time())
        for kind, name, version, code, variant in builds:
            data = build_package(self.workdir, outdir, name, version, variant)
            digest = hashlib.sha256(data).hexdigest()
            self.packages[kind] = {"data": data, "digest": digest, "package": name, "version": version,
                                   "code": code,
                                   "signature": sign(manifest_text(name, PLATFORM, ARCHITECTURE, version, code,
                                                                   digest, started), self.key, self.workdir)}
        self.signatures = {}  # (manifest, key) -> signature, made once
        self.standing = {}
        self.once = collections.deque()
        self.package_cmd = {}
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
        if reply == "bare":
            return b'{"downloadUrl":"x","version":"0","versionCode":1}'

        with self.lock:
            served = self.packages[self.serve]
        body = {"version": "2.10.3", "versionCode": 210030, "package": OWN_PACKAGE, "platform": PLATFORM,
                "architecture": ARCHITECTURE, "downloadUrl": cmd.get("url", self.default_url())}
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
        issued = cmd.get("issued", int(time.time()) - int(cmd.get("age", 0)))
        if issued != "none":
            body["issued"] = int(issued)
        signature = cmd.get("signature", "good")
        values = (str(body.get("package", "")), str(body.get("platform", "")), str(body.get("architecture", "")),
                  str(body.get("version", "")), int(body.get("versionCode", 0)), str(body.get("sha256", "")))
        if signature in ("good", "wrong"):
            body["signature"] = self.signed(manifest_text(*values, int(body.get("issued", 0))),
                                            self.key if signature == "good" else self.foreign_key)
        elif signature == "first-form":
            body["signature"] = self.signed(first_form_text(values[0], *values[3:]), self.key)
        elif signature == "second-form":
            body["signature"] = self.signed(second_form_text(*values), self.key)
        elif signature == "replay":
            body["signature"] = served["signature"]
        if reply == "string-code":
            body["versionCode"] = str(body["versionCode"])
        elif reply == "no-version":
            del body["version"]
        elif reply in ("huge", "huge-unannounced", "gzip"):
            body["pad"] = " " * HUGE_ANSWER_PAD
        return json.dumps(body).encode()

    def handle(self, handler):
        entry = http_script.request_record(self.name, handler, handler.body())
        if entry["path"] == CHECK_PATH and handler.command == "GET":
            entry["kind"] = "check"
            cmd = self.check_answer()
            reply = cmd.get("reply", "newer")
            entry["reply"] = reply
            if reply in ("silence", "endless-headers"):
                entry["status"] = 0 if reply == "silence" else 200
                self.record(entry)
                if reply == "silence":
                    sent, closed = 0, client_closed_within(handler, HOLD_LIMIT, self.stopping)
                else:
                    sent, closed = self.send_endless_headers(handler)
                self.record({"role": self.name, "kind": "check-end", "reply": reply, "sent": sent,
                             "client_closed": closed})
                handler.close_connection = True
                return
            status = {"error": 500, "redirect": 302}.get(reply, 200)
            entry["status"] = status
            self.record(entry)
            body = self.version_body(cmd) if status != 500 else b""
            if reply == "chunked":
                self.send_chunked(handler, body, 100, extension=True)
            elif reply == "huge-unannounced":
                self.send_until_close(handler, body)
            elif reply == "gzip":
                self.send_until_close(handler, gzip.compress(body), {"Content-Encoding": "gzip"})
            else:
                headers = {"Location": self.default_url()} if reply == "redirect" else None
                handler.reply(status, body, headers=headers)
            return
        if entry["path"].startswith("/downloads/") and handler.command == "GET":
            with self.lock:
                mode, serve, cmd = self.mode, self.serve, self.package_cmd
            entry["kind"] = "package"
            entry["status"] = 404 if mode == "missing" else 200
            entry["mode"] = mode
            entry["serve"] = serve
            self.record(entry)
            if mode == "missing":
                handler.reply(404, b"")
                return
            self.send_package(handler, mode, self.packages[serve]["data"], cmd)
            return
        entry["kind"] = "other"
        entry["status"] = 404
        self.record(entry)
        handler.reply(404, b"")

    def send_package(self, handler, mode, data, cmd):
        if mode == "endless-headers":
            sent, closed = self.send_endless_headers(handler)
            self.record({"role": self.name, "kind": "package-end", "mode": mode, "sent": sent, "client_closed": closed})
            handler.close_connection = True
            return
        if mode == "head-hold":
            handler.wfile.write(b"HTTP/1.1 200 OK\r\n")
            handler.wfile.flush()
            closed = client_closed_within(handler, HOLD_LIMIT, self.stopping)
            self.record({"role": self.name, "kind": "package-end", "mode": mode, "sent": 0, "client_closed": closed})
            handler.close_connection = True
            return
        if mode == "chunked":
            self.send_chunked(handler, data, 4096)
            return
        if mode == "endless-chunked":
            self.send_endless(handler, data, chunked=True)
            return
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
                    if self.stopping.wait(float(cmd.get("interval", 0.1))):
                        return
                return
            if mode in ("stall", "huge"):
                sent = int(len(data) * float(cmd.get("fraction", 0.25))) if mode == "stall" else 0
                # A burst of small pieces, as a host's writes arrive: the client reads them one by one.
                for i in range(0, sent, 1024):
                    handler.wfile.write(data[i:min(sent, i + 1024)])
                handler.wfile.flush()
                closed = client_closed_within(handler, HOLD_LIMIT, self.stopping)
                handler.close_connection = True
                self.record({"role": self.name, "kind": "package-end", "mode": mode, "sent": sent,
                             "client_closed": closed})
                return
            if mode == "trickle":
                self.send_trickle(handler, data, float(cmd.get("interval", 25)))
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

    def send_trickle(self, handler, data, interval):
        """One byte, then one more every `interval` seconds, until the client closes."""
        sent = 0
        closed = False
        handler.close_connection = True
        while sent < len(data) and not self.stopping.is_set():
            try:
                handler.wfile.write(data[sent:sent + 1])
                handler.wfile.flush()
            except OSError:
                closed = True
                break
            sent += 1
            if client_closed_within(handler, interval, self.stopping):
                closed = True
                break
        self.record({"role": self.name, "kind": "package-end", "mode": "trickle", "sent": sent,
                     "client_closed": closed})

    def send_until_close(self, handler, body, headers=None):
        """A 200 answer without a length: the body ends with the connection."""
        handler.send_response(200)
        for name, value in (headers or {}).items():
            handler.send_header(name, value)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.close_connection = True
        try:
            handler.wfile.write(body)
            handler.wfile.flush()
        except OSError:
            pass

    def send_chunked(self, handler, body, size, extension=False):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        try:
            for i in range(0, len(body), size):
                piece = body[i:i + size]
                handler.wfile.write(b"%x%s\r\n" % (len(piece), b";piece=%d" % i if extension else b"") + piece + b"\r\n")
            handler.wfile.write(b"0\r\n" + (b"X-Trailer: end\r\n" if extension else b"") + b"\r\n")
            handler.wfile.flush()
        except OSError:
            handler.close_connection = True

    def send_endless_headers(self, handler):
        """A status line and header lines of 1000 bytes until the client closes; (sent, closed)."""
        line = b"X-Filler: " + b"f" * 988 + b"\r\n"
        sent = 0
        try:
            handler.wfile.write(b"HTTP/1.1 200 OK\r\n")
            while sent < ENDLESS_HEADERS_LIMIT and not self.stopping.is_set():
                handler.wfile.write(line * 64)
                sent += len(line) * 64
        except OSError:
            return sent, True
        return sent, False

    def send_endless(self, handler, data, chunked=False):
        piece = (data * (65536 // len(data) + 1))[:65536]
        if chunked:
            handler.send_response(200)
            handler.send_header("Transfer-Encoding", "chunked")
            handler.end_headers()
            piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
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
        self.record({"role": self.name, "kind": "package-end", "mode": "endless-chunked" if chunked else "endless",
                     "sent": sent, "client_closed": closed})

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
                self.package_cmd = {}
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
                self.package_cmd = cmd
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
