"""The access point's knock listener (UDP): checks every knock packet and answers with the ports it opened.

    edge_service.py knock --knock-key KEY --knock-key-suffix SUFFIX
        [--reply-tls-port N] [--reply-tolvar-port N] [--alt-host ADDR] [--max-skew-ms N]

Packet checked: length = body length + 86, client id ("{" + UUID text, 32 characters), nonce, time
stamp (ms, little-endian, within --max-skew-ms of now), source address, message type 1..3, body length,
JSON object body, time code (first 6 bytes of SHA-1 of the time stamp's decimal text) and MAC (SHA-256
of key, packet bytes 0..53+L, suffix). Invalid packets are recorded and never answered.

Reply: 46 bytes copied from the packet, the message type, the length L of the JSON text, the text
(compact JSON): {"code":0,"message":"success","tls_port":"N","tolvar_port":"M"} with the ports the
message type asks for (1 TLS, 2 controller, 3 both) as decimal strings.

Record per datagram: {"role":"knock","sender":"ip:port","size":n,"valid":bool,"reason":text,"repeat":bool,
"client_id","nonce","timestamp","src_ip","msg_type","body_len","body_text","body","action"}.
"repeat" is true when the same bytes arrived before (the client sends every packet three times).

Commands (a scripted answer applies to each valid packet, repeats included):
  {"cmd":"reply","mode":M, ...}   M: "ok" | "silent" | "refuse" (code 1, message) | "not_json" |
        "no_code" | "short" (a datagram under 48 bytes) | "json" ("json": any value, sent as its text) |
        "text" ("text": sent as it stands with its length byte) | "raw" ("hex": the whole datagram)
      modifiers: "times": N (only the next N valid packets, then the earlier script; without it the
        answer stays), "delay": seconds (late reply), "extra": N (N more copies of the reply),
        "from": "same" | "other_port" | "other_address" (a second socket; the other address is
        --alt-host, default 127.0.0.2), "tls_port"/"tolvar_port" (override the ports),
        "ports_as_numbers": true, "pad_to": N (pad the JSON text to N bytes), "length": N (length byte)
  {"cmd":"repeats","answer":false}  copies of a packet already seen are recorded but not answered
  {"cmd":"reset"}                   back to answering "ok" to everything
"""
import collections
import hashlib
import json
import re
import socket
import struct
import threading
import time

from edge_service import Role

HEADER_LEN = 48
TRAILER_LEN = 6 + 32
_CLIENT_ID = re.compile(r"^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{7}$")
_MODES = {"ok", "silent", "refuse", "not_json", "no_code", "short", "json", "text", "raw"}


def check_packet(data, key, suffix, max_skew_ms, now_ms):
    """Decodes one knock packet; returns the fields with "valid" and, when invalid, "reason"."""
    fields = {"size": len(data), "valid": False}
    if len(data) < HEADER_LEN + TRAILER_LEN:
        fields["reason"] = "too short"
        return fields
    body_len = data[47]
    fields.update({
        "client_id": data[0:32].decode("latin-1"),
        "nonce": struct.unpack_from("<H", data, 32)[0],
        "timestamp": struct.unpack_from("<Q", data, 34)[0],
        "src_ip": socket.inet_ntoa(data[42:46]),
        "msg_type": data[46],
        "body_len": body_len,
    })
    if len(data) != body_len + HEADER_LEN + TRAILER_LEN:
        fields["reason"] = "length mismatch"
        return fields
    body = data[HEADER_LEN:HEADER_LEN + body_len]
    fields["body_text"] = body.decode("utf-8", "replace")
    time_code = data[HEADER_LEN + body_len:HEADER_LEN + body_len + 6]
    mac = data[HEADER_LEN + body_len + 6:]
    expected_code = hashlib.sha1(str(fields["timestamp"]).encode()).digest()[:6]
    expected_mac = hashlib.sha256(key + data[:HEADER_LEN + body_len + 6] + suffix).digest()
    try:
        parsed = json.loads(body.decode("utf-8"))
    except ValueError:
        parsed = None
    if not _CLIENT_ID.match(fields["client_id"]):
        fields["reason"] = "bad client id"
    elif fields["msg_type"] not in (1, 2, 3):
        fields["reason"] = "bad message type"
    elif time_code != expected_code:
        fields["reason"] = "bad time code"
    elif mac != expected_mac:
        fields["reason"] = "bad mac"
    elif not isinstance(parsed, dict):
        fields["reason"] = "body not a json object"
    elif abs(now_ms - fields["timestamp"]) > max_skew_ms:
        fields["reason"] = "stale time stamp"
    else:
        fields["valid"] = True
        fields["body"] = parsed
    return fields


class Knock(Role):
    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--knock-key", required=True)
        parser.add_argument("--knock-key-suffix", required=True)
        parser.add_argument("--reply-tls-port", type=int, default=0)
        parser.add_argument("--reply-tolvar-port", type=int, default=0)
        parser.add_argument("--alt-host", default="127.0.0.2")
        parser.add_argument("--max-skew-ms", type=int, default=300000)

    def __init__(self, args):
        super().__init__(args)
        self.lock = threading.Lock()
        self.standing = {"mode": "ok"}
        self.once = collections.deque()
        self.answer_repeats = True
        self.seen = set()
        self.alt_sockets = {}

    # -- serving -------------------------------------------------------------------------------
    def bind(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.args.host, self.args.port))
        return self.sock.getsockname()[1]

    def start(self):
        port = self.bind()
        self.serve()
        self.ready(port)

    def serve(self):
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(65535)
            except OSError:
                return
            try:
                self._handle(data, sender)
            except Exception as e:  # a bad script must not end the listener
                self.record({"role": "knock", "sender": "%s:%d" % sender, "error": str(e)})

    def _handle(self, data, sender):
        fields = check_packet(data, self.args.knock_key.encode(), self.args.knock_key_suffix.encode(),
                              self.args.max_skew_ms, int(time.time() * 1000))
        with self.lock:
            repeat = data in self.seen
            self.seen.add(data)
            if not fields["valid"] or (repeat and not self.answer_repeats):
                script = {"mode": "silent"}
            elif self.once:
                script = self.once[0]
                script["times"] -= 1
                if script["times"] <= 0:
                    self.once.popleft()
            else:
                script = self.standing
        fields.update({"role": "knock", "sender": "%s:%d" % sender, "repeat": repeat, "action": script["mode"]})
        self.record(fields)
        if script["mode"] == "silent":
            return
        reply = self.build_reply(script, data, fields)
        sender_sock = self.reply_socket(script.get("from", "same"))
        copies = 1 + int(script.get("extra", 0))

        def send():
            for _ in range(copies):
                try:
                    sender_sock.sendto(reply, sender)
                except OSError:
                    pass

        delay = float(script.get("delay", 0))
        if delay > 0:
            timer = threading.Timer(delay, send)
            timer.daemon = True
            timer.start()
        else:
            send()

    # -- replies -------------------------------------------------------------------------------
    def reply_json(self, script, msg_type):
        mode = script["mode"]
        tls = str(script.get("tls_port", self.args.reply_tls_port))
        tolvar = str(script.get("tolvar_port", self.args.reply_tolvar_port))
        if script.get("ports_as_numbers"):
            tls, tolvar = int(tls), int(tolvar)
        if mode == "refuse":
            return {"code": int(script.get("code", 1)), "message": script.get("message", "refused")}
        obj = {} if mode == "no_code" else {"code": 0}
        obj["message"] = "success"
        if msg_type in (1, 3):
            obj["tls_port"] = tls
        if msg_type in (2, 3):
            obj["tolvar_port"] = tolvar
        return obj

    def build_reply(self, script, packet, fields):
        mode = script["mode"]
        if mode == "raw":
            return bytes.fromhex(script.get("hex", ""))
        if mode == "short":
            return packet[:20]
        if mode == "not_json":
            text = b"this is not json"
        elif mode == "text":
            text = script.get("text", "").encode()
        elif mode == "json":
            text = json.dumps(script.get("json"), separators=(",", ":")).encode()
        else:
            obj = self.reply_json(script, fields["msg_type"])
            text = json.dumps(obj, separators=(",", ":")).encode()
            pad_to = int(script.get("pad_to", 0))
            if pad_to > len(text):
                obj["padding"] = "x" * max(0, pad_to - len(text) - len(',"padding":""'))
                text = json.dumps(obj, separators=(",", ":")).encode()
        length = int(script.get("length", len(text))) & 0xFF
        return packet[:46] + bytes([fields["msg_type"], length]) + text

    def reply_socket(self, origin):
        if origin == "same":
            return self.sock
        with self.lock:
            return self.alt_sockets[origin]

    def open_alt_socket(self, origin):
        with self.lock:
            if origin in self.alt_sockets:
                return
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if origin == "other_port":
            s.bind((self.args.host, 0))
        else:
            # The same port number from another address, so that only the address differs.
            try:
                s.bind((self.args.alt_host, self.sock.getsockname()[1]))
            except OSError:
                s.bind((self.args.alt_host, 0))
        with self.lock:
            self.alt_sockets[origin] = s

    # -- commands ------------------------------------------------------------------------------
    def on_command(self, cmd):
        kind = cmd.get("cmd")
        if kind == "reply":
            script = {k: v for k, v in cmd.items() if k not in ("cmd", "id")}
            script.setdefault("mode", "ok")
            if script["mode"] not in _MODES:
                return "unknown mode"
            if script["mode"] == "raw":
                try:
                    bytes.fromhex(script.get("hex", ""))
                except ValueError:
                    return "bad hex"
            origin = script.get("from", "same")
            if origin not in ("same", "other_port", "other_address"):
                return "unknown origin"
            if origin != "same":
                try:
                    self.open_alt_socket(origin)
                except OSError as e:
                    return "cannot bind the other socket: %s" % e
            with self.lock:
                if "times" in script:
                    script["times"] = int(script["times"])
                    self.once.append(script)
                else:
                    self.standing = script
            return None
        if kind == "repeats":
            with self.lock:
                self.answer_repeats = bool(cmd.get("answer", True))
            return None
        if kind == "reset":
            with self.lock:
                self.standing = {"mode": "ok"}
                self.once.clear()
                self.answer_repeats = True
            return None
        return "unknown command"

    def stop(self):
        self.sock.close()
        for s in self.alt_sockets.values():
            s.close()


ROLE = Knock
