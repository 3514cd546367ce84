"""The load balancer: an enterprise's access points (edges), over HTTPS.

    edge_service.py load-balancer [--edges JSON]

GET /<enterprise>/provider_edges answers 200 with --edges (default []); other paths 404.

Record per request: {"role":"load_balancer","raw" (the request's bytes as received, as text),
"raw_b64","method","target","path","enterprise" (the path's first part, percent-decoded),"status"}.

Commands:
  {"cmd":"respond", ...}  the answer of the next requests: "edges": [..] (a 200 list answer), or the
      http_script.py members ("status", "json", "body", "silence", "drop", "delay", "times").
  {"cmd":"reset"}
"""
import base64
import json
import urllib.parse

from roles import http_script, tls_http

KEY = "edges"


class _TeeReader:
    """The request stream, keeping every byte the handler reads."""

    def __init__(self, stream):
        self.stream = stream
        self.seen = bytearray()

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.seen += line
        return line

    def read(self, *args):
        data = self.stream.read(*args)
        self.seen += data
        return data

    def __getattr__(self, name):
        return getattr(self.stream, name)


class LoadBalancer(http_script.ScriptedHttpsRole):
    name = "load_balancer"

    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--edges", default="[]")

    def edges(self):
        return self.args.edges

    def handle(self, handler):
        tee = handler.rfile if isinstance(handler.rfile, _TeeReader) else None
        handler.body()
        raw = bytes(tee.seen) if tee else b""
        if tee:
            tee.seen = bytearray()
        path = urllib.parse.urlsplit(handler.path).path
        parts = path.split("/")
        entry = {"role": self.name, "raw": raw.decode("utf-8", "replace"), "raw_b64": base64.b64encode(raw).decode(),
                 "method": handler.command, "target": handler.path, "path": path,
                 "enterprise": urllib.parse.unquote(parts[1]) if len(parts) == 3 else "",
                 "client": "%s:%d" % handler.client_address[:2]}
        if len(parts) != 3 or parts[2] != "provider_edges":
            answer = http_script.Answer(404, b"")
        else:
            answer = self.script.take(KEY) or http_script.Answer(200, None)
        entry.update({"status": answer.status, "silence": answer.silence, "drop": answer.drop})
        self.record(entry)
        http_script.deliver(handler, answer, self.edges().encode(), self.stopping)

    def serve(self, host, port):
        base = http_script.recording_handler(self)

        class Handler(base):
            def setup(self):
                super().setup()
                self.rfile = _TeeReader(self.rfile)

        server, bound = tls_http.serve(host, port, Handler, self.context())
        self.servers.append(server)
        return bound

    def context(self):
        return tls_http.make_context(self.args.pki)

    def scripted(self, cmd):
        if "edges" in cmd:
            cmd = dict(cmd, json=cmd["edges"])
        return KEY, http_script.Answer.from_command(cmd)


ROLE = LoadBalancer
