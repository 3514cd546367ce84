"""The HTTP DNS service: signed lookups of a domain's load-balancer addresses (HTTPS).

    edge_service.py httpdns --httpdns-account ID --httpdns-secret SECRET [--ips A,B] [--httpdns-cert NAME]

Listens on --host, which may name several addresses joined by commas (the service addresses the
client walks), all on the same port.

GET /<account>/sign_d?host=D&t=T&s=S, where S is the MD5 of "D-SECRET-T" in lowercase hexadecimal and T
the expiry time in seconds since the epoch. A good request answers {"host":D,"ips":[...],"ttl":60} with
--ips (default: the role's own address); a wrong account, signature or an expired T answers 403
{"code":"InvalidSignature"}.

Record per request: {"role":"httpdns","method","target","path","query","params","headers","host" (D),
"t","signature_ok","account_ok","expired","status","address" (the service address asked), ...}.

Commands:
  {"cmd":"respond","domain":D, ...}  the answer for lookups of D (any domain when "domain" is absent):
      "ips": [..] (a list answer), or the http_script.py members ("status", "json", "body", "silence",
      "drop", "delay", "times"). With "address": A, only for lookups asked at that service address.
  {"cmd":"reset"}
"""
import hashlib
import json
import time

from roles import http_script, tls_http

ANY = "*"


class HttpDns(http_script.ScriptedHttpsRole):
    name = "httpdns"

    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--httpdns-account", default="")
        parser.add_argument("--httpdns-secret", default="")
        parser.add_argument("--ips", default="")
        parser.add_argument("--httpdns-cert", default="server")

    def default_ips(self):
        return [ip for ip in self.args.ips.split(",") if ip] or [self.args.host]

    def handle(self, handler):
        entry = http_script.request_record(self.name, handler, handler.body())
        address = handler.connection.getsockname()[0]
        entry["address"] = address
        params = dict(entry["params"])
        domain, t, s = params.get("host", ""), params.get("t", ""), params.get("s", "")
        expected = hashlib.md5(("%s-%s-%s" % (domain, self.args.httpdns_secret, t)).encode()).hexdigest()
        account_ok = entry["path"] == "/%s/sign_d" % self.args.httpdns_account
        expired = not t.isdigit() or int(t) < time.time()
        entry.update({"host": domain, "t": t, "signature_ok": s == expected, "account_ok": account_ok,
                      "expired": expired})
        if not (account_ok and s == expected and not expired):
            answer = http_script.Answer(403, json.dumps({"code": "InvalidSignature"}).encode())
        else:
            answer = (self.script.take((address, domain)) or self.script.take((address, ANY)) or
                      self.script.take(domain) or self.script.take(ANY) or http_script.Answer(200, None))
        entry.update({"status": answer.status, "silence": answer.silence, "drop": answer.drop})
        self.record(entry)
        default = json.dumps({"host": domain, "ips": self.default_ips(), "ttl": 60}).encode()
        http_script.deliver(handler, answer, default, self.stopping)

    def context(self):
        return tls_http.make_context(self.args.pki, cert=self.args.httpdns_cert)

    def scripted(self, cmd):
        if "ips" in cmd:
            cmd = dict(cmd, json={"host": cmd.get("domain", ""), "ips": cmd["ips"], "ttl": 60})
        key = cmd.get("domain", ANY)
        if "address" in cmd:
            key = (cmd["address"], key)
        return key, http_script.Answer.from_command(cmd)


ROLE = HttpDns
