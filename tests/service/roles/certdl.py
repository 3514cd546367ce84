"""The access point's certificate download (HTTPS, server certificate of the test PKI).

    edge_service.py certdl --bundle-password PASSWORD [--certdl-cert NAME]

GET /get-cert?enterprise_name=NAME answers {"code":0,"message":"success","data":{"p12":"<Base64>"}}
with the test PKI's client bundle (client.p12). --certdl-cert names the server certificate in the PKI
folder ("server", "wrongname", "foreign-server"). Other paths answer 404, other methods 405.

Record per request: {"role":"certdl","method","target" (the request line's target as it arrived),
"path","query","params","headers","body","body_b64","client_subject","client","status"}.

Commands:
  {"cmd":"respond", ...}  the answer of the next requests (see http_script.py for "status", "json",
      "body", "delay", "silence", "drop", "times"), and:
      "bundle": "client" | "legacy" (client-legacy.p12) | "non_rsa" (an EC key and certificate from the
          test CA) | "no_cert" (the client key alone) | "wrong_password" | "garbage" (not PKCS#12) |
          "empty" (""), each with the bundle password unless named otherwise
      "code": N, "message": text   a refusal {"code":N,"message":text} (no "data")
  {"cmd":"reset"}         back to answering the client bundle
"""
import base64
import json
import os
import subprocess
import tempfile
import urllib.parse

from roles import http_script, tls_http


def _openssl(args, env=None):
    subprocess.run(["openssl"] + args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


def make_bundles(pki, password):
    """Makes the bundles a test may ask for; returns {name: Base64 text}."""
    # The bundles are kept in memory; the folder with their keys goes before the role serves (the
    # service ends with os._exit, which runs no clean-up, and may be killed).
    with tempfile.TemporaryDirectory(prefix="edge-certdl-") as work:
        return _make_bundles_in(work, pki, password)


def _make_bundles_in(work, pki, password):
    env = dict(os.environ, BUNDLE_PASS=password, OTHER_PASS="not-the-bundle-password")
    p = lambda name: os.path.join(work, name)
    ca_crt, ca_key = os.path.join(pki, "ca.crt"), os.path.join(pki, "ca.key")
    client_key, client_crt = os.path.join(pki, "client.key"), os.path.join(pki, "client.crt")

    _openssl(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ec.key"),
              "-out", p("ec.csr"), "-subj", "/O=edge-client test/CN=edge client ec"])
    ext = p("ext.cnf")
    with open(ext, "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    _openssl(["x509", "-req", "-in", p("ec.csr"), "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
              "-CAserial", p("ca.srl"), "-out", p("ec.crt"), "-days", "30", "-extfile", ext])
    _openssl(["pkcs12", "-export", "-inkey", p("ec.key"), "-in", p("ec.crt"), "-passout", "env:BUNDLE_PASS",
              "-out", p("non_rsa.p12")], env)
    _openssl(["pkcs12", "-export", "-nocerts", "-inkey", client_key, "-passout", "env:BUNDLE_PASS",
              "-out", p("no_cert.p12")], env)
    _openssl(["pkcs12", "-export", "-inkey", client_key, "-in", client_crt, "-passout", "env:OTHER_PASS",
              "-out", p("wrong_password.p12")], env)

    def b64(path):
        with open(path, "rb") as f:
            return base64.b64encode(f.read()).decode()

    return {
        "client": b64(os.path.join(pki, "client.p12")),
        "legacy": b64(os.path.join(pki, "client-legacy.p12")),
        "non_rsa": b64(p("non_rsa.p12")),
        "no_cert": b64(p("no_cert.p12")),
        "wrong_password": b64(p("wrong_password.p12")),
        "garbage": base64.b64encode(b"this is no PKCS#12 bundle at all").decode(),
        "empty": "",
    }


class CertDownload(http_script.ScriptedHttpsRole):
    name = "certdl"

    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--bundle-password", required=True)
        parser.add_argument("--certdl-cert", default="server")
        parser.add_argument("--certdl-tls-only", default="", help='"1.0": speak TLS 1.0 only')

    def __init__(self, args):
        super().__init__(args)
        self.bundles = make_bundles(args.pki, args.bundle_password)

    def bundle_answer(self, name):
        return json.dumps({"code": 0, "message": "success", "data": {"p12": self.bundles[name]}}).encode()

    def handle(self, handler):
        body = handler.body()
        entry = http_script.request_record(self.name, handler, body)
        path = urllib.parse.urlsplit(handler.path).path
        if path != "/get-cert":
            answer = http_script.Answer(404, b"")
        elif handler.command != "GET":
            answer = http_script.Answer(405, b"")
        else:
            answer = self.script.take("cert") or http_script.Answer(200)
        entry.update({"status": answer.status, "silence": answer.silence, "drop": answer.drop})
        self.record(entry)
        http_script.deliver(handler, answer, self.bundle_answer("client"), self.stopping)

    def context(self):
        return tls_http.make_context(self.args.pki, cert=self.args.certdl_cert, tls_only=self.args.certdl_tls_only)

    def scripted(self, cmd):
        answer = http_script.Answer.from_command(cmd)
        if answer.body is None:
            if "code" in cmd:
                answer.body = json.dumps({"code": cmd["code"], "message": cmd.get("message", "")}).encode()
            elif "bundle" in cmd:
                if cmd["bundle"] not in self.bundles:
                    return "unknown bundle"
                answer.body = self.bundle_answer(cmd["bundle"])
        return "cert", answer


ROLE = CertDownload
