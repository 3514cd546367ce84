"""The controller (HTTPS with mutual TLS: a client certificate from the test CA is required).

    edge_service.py controller [--client-id ID --client-secret SECRET] [--controller-cert NAME]
        [--client-cert required|optional|none] [--tunnel-port N] [--policies JSON] [--password PASSWORD]

Paths and their default answers:
  POST /oauth/token                  200 {"access_token":"access-N","token_type":"bearer",
                                     "refresh_token":"refresh-N","expires_in":3600,"scope":"all"};
                                     a form whose client_id/client_secret differ from the options
                                     gets 401 {"error":"invalid_client","error_description":"E001"};
                                     with --password, an account's password grant (a user name that
                                     is no "+" phone number) with another password, its second-factor
                                     form "PASSWORD-code" aside, gets 401
                                     {"error":"invalid_grant","error_description":"E002"}
  POST /client/sms_code              200 {"code":0,"message":"success"}
  PUT  /client/services/connecting   200 the connecting answer (port --tunnel-port, token, aes-gcm keys,
                                     tunnel addresses, account, location, last login)
  GET  /client/access_policies       200 --policies (default [])
  POST /client/error_logs            200 {"code":0,"message":"success"}
Another method on a known path answers 405, an unknown path 404. The connecting request and the
policy request need an access token the controller issued ("access_token" in the query): unscripted,
they are refused with 401 {"error":"invalid_token","error_description":"E005"} otherwise.

Record per request, in arrival order: {"role":"controller","seq":n,"method","target","path","query",
"params","headers" ([name, value] in order),"body" (text),"body_b64" (exact bytes),"form" ([name, value]
pairs split at "&" and the first "=", not decoded),"grant_type","access_token_known","client_subject",
"client","status"}; "form_decoded" holds the same pairs percent-decoded.
A refresh grant whose refresh_token was never issued gets 401 {"error":"invalid_grant"}.

Commands:
  {"cmd":"respond","path":P, ...}   the answer of the next requests to P (see http_script.py: "status",
      "json", "body", "delay", "silence", "drop", "times"; a 2xx answer without a body carries the
      path's default answer). Examples: {"path":"/oauth/token","status":401,
      "json":{"error":"invalid_grant","error_description":"E002"}}; {"path":"/client/services/connecting",
      "status":200,"json":{...}}; {"path":"/client/error_logs","status":201}.
  {"cmd":"reset"}                   back to the default answers
"""
import json
import ssl
import threading
import urllib.parse

from roles import http_script, tls_http

PATHS = {
    "/oauth/token": "POST",
    "/client/sms_code": "POST",
    "/client/services/connecting": "PUT",
    "/client/access_policies": "GET",
    "/client/error_logs": "POST",
}

# Requests that carry the access token in their query; unscripted, they are refused without one the
# controller issued.
TOKEN_PATHS = ("/client/services/connecting", "/client/access_policies")

# With --client-cert optional (one port for both kinds of client), only these paths answer a client
# that shows no certificate: the client's Qt-network requests carry none.
CERTLESS_PATHS = ("/client/access_policies", "/client/error_logs")


def connecting_answer(port):
    return {
        "port": port,
        "token": "tk01",
        "enableAppAcceleration": False,
        "encryption": {"type": "aes-gcm", "aesKey": "00112233445566778899aabbccddeeff",
                       "aesIv": "0123456789ab", "aesAad": "edge-aad"},
        "tunnel": {"clientIp": "172.29.0.2", "netmask": "255.255.255.0", "serverIp": "172.29.0.1",
                   "dns1": "172.29.0.1", "dns2": ""},
        "account": {"customerTitle": "Edge Test", "customerLogo": ""},
        "location": {"country": "Testland", "province": "North", "city": "Edgeton", "county": "",
                     "countryCode": "TL"},
        "lastLoginInfo": {"time": "2026-01-01 00:00:00", "clientType": "windows", "country": "Testland",
                          "province": "North", "city": "Edgeton", "county": "", "countryCode": "TL"},
    }


def split_form(body):
    """The form's pairs as the client wrote them, still percent-encoded."""
    text = body.decode("utf-8", "replace")
    return [pair.split("=", 1) if "=" in pair else [pair, ""] for pair in text.split("&")] if text else []


class Controller(http_script.ScriptedHttpsRole):
    name = "controller"

    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--client-id", default="")
        parser.add_argument("--client-secret", default="")
        parser.add_argument("--controller-cert", default="server")
        parser.add_argument("--controller-tls-only", default="", help='"1.0": speak TLS 1.0 only')
        parser.add_argument("--client-cert", choices=["required", "optional", "none"], default="required")
        parser.add_argument("--tunnel-port", type=int, default=4433)
        parser.add_argument("--policies", default="[]")
        parser.add_argument("--password", default="", help="the only password an account signs in with")

    def __init__(self, args):
        super().__init__(args)
        self.lock = threading.Lock()
        self.seq = 0
        self.issued = 0
        self.access_tokens = set()
        self.refresh_tokens = set()

    def default_answer(self, path, form, token_known):
        """(status, body) of the path's unscripted answer."""
        if path in TOKEN_PATHS and not token_known:
            return 401, json.dumps({"error": "invalid_token", "error_description": "E005"}).encode()
        if path == "/oauth/token":
            fields = dict((urllib.parse.unquote_plus(k), urllib.parse.unquote_plus(v)) for k, v in form)
            if self.args.client_secret and ("client_secret" in fields or "client_id" in fields) and (
                    fields.get("client_id") != self.args.client_id
                    or fields.get("client_secret") != self.args.client_secret):
                return 401, json.dumps({"error": "invalid_client", "error_description": "E001"}).encode()
            if self.wrong_password(fields):
                return 401, json.dumps({"error": "invalid_grant", "error_description": "E002"}).encode()
            if fields.get("grant_type") == "refresh_token":
                with self.lock:
                    known = fields.get("refresh_token") in self.refresh_tokens
                if not known:
                    return 401, json.dumps({"error": "invalid_grant", "error_description": "E003"}).encode()
            return 200, None
        return 200, None

    def wrong_password(self, fields):
        """An account's password grant that --password refuses (SMS logins, by phone, are not refused)."""
        required = self.args.password
        if not required or fields.get("grant_type") != "password" or fields.get("username", "").startswith("+"):
            return False
        password = fields.get("password", "")
        return password != required and not password.startswith(required + "-")

    def default_body(self, path):
        if path == "/oauth/token":
            with self.lock:
                self.issued += 1
                n = self.issued
                self.access_tokens.add("access-%d" % n)
                self.refresh_tokens.add("refresh-%d" % n)
            return json.dumps({"access_token": "access-%d" % n, "token_type": "bearer",
                               "refresh_token": "refresh-%d" % n, "expires_in": 3600, "scope": "all"}).encode()
        if path == "/client/services/connecting":
            return json.dumps(connecting_answer(self.args.tunnel_port)).encode()
        if path == "/client/access_policies":
            return self.args.policies.encode()
        return json.dumps({"code": 0, "message": "success"}).encode()

    def handle(self, handler):
        body = handler.body()
        entry = http_script.request_record(self.name, handler, body)
        path = entry["path"]
        form = split_form(body) if handler.headers.get("Content-Type", "").startswith(
            "application/x-www-form-urlencoded") else []
        grant = dict((k, v) for k, v in form).get("grant_type", "")
        token = dict(entry["params"]).get("access_token")
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            known = token in self.access_tokens if token is not None else None
        decoded = [[urllib.parse.unquote_plus(k), urllib.parse.unquote_plus(v)] for k, v in form]
        entry.update({"form": form, "form_decoded": decoded, "grant_type": grant, "access_token_known": known})
        if path not in PATHS:
            answer = http_script.Answer(404, b"")
        elif handler.command != PATHS[path]:
            answer = http_script.Answer(405, b"")
        elif self.args.client_cert == "optional" and not entry["client_subject"] and path not in CERTLESS_PATHS:
            answer = http_script.Answer(403, b"")
        else:
            answer = self.script.take(path)
            if answer is None:
                status, default = self.default_answer(path, form, known)
                answer = http_script.Answer(status, default)
        entry.update({"status": answer.status, "silence": answer.silence, "drop": answer.drop})
        self.record(entry)
        default = self.default_body(path) if 200 <= answer.status < 300 and answer.body is None else b""
        http_script.deliver(handler, answer, default, self.stopping)

    def context(self):
        ctx = tls_http.make_context(self.args.pki, self.args.client_cert != "none", cert=self.args.controller_cert,
                                    tls_only=self.args.controller_tls_only)
        if self.args.client_cert == "optional":
            ctx.verify_mode = ssl.CERT_OPTIONAL
        return ctx

    def scripted(self, cmd):
        path = cmd.get("path", "")
        if path not in PATHS:
            return "unknown path"
        return path, http_script.Answer.from_command(cmd)


ROLE = Controller
