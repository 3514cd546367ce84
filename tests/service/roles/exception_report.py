"""The controller's exception-report endpoint (HTTPS, no client certificate).

    edge_service.py exception-report

POST /client/error_logs answers 200 {"code":0,"message":"success"}; other paths 404, other methods 405.

Record per request: {"role":"exception_report","method","target","path","headers","body","body_b64",
"client","status"}.

Commands:
  {"cmd":"respond", ...}  the answer of the next requests (http_script.py: "status", "json", "body",
      "silence", "drop", "delay", "times").
  {"cmd":"reset"}
"""
import json

from roles import http_script, tls_http

PATH = "/client/error_logs"


class ExceptionReport(http_script.ScriptedHttpsRole):
    name = "exception_report"

    def handle(self, handler):
        entry = http_script.request_record(self.name, handler, handler.body())
        if entry["path"] != PATH:
            answer = http_script.Answer(404, b"")
        elif handler.command != "POST":
            answer = http_script.Answer(405, b"")
        else:
            answer = self.script.take(PATH) or http_script.Answer(200, None)
        entry.update({"status": answer.status, "silence": answer.silence, "drop": answer.drop})
        self.record(entry)
        http_script.deliver(handler, answer, json.dumps({"code": 0, "message": "success"}).encode(), self.stopping)

    def context(self):
        return tls_http.make_context(self.args.pki)

    def scripted(self, cmd):
        return PATH, http_script.Answer.from_command(cmd)


ROLE = ExceptionReport
