"""An HTTPS server for the roles: the test PKI's server certificate, optionally requiring a client
certificate from the test CA, one thread per connection."""
import http.server
import os
import socket
import socketserver
import ssl
import threading


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_context(pki, require_client_cert=False, cert="server", tls_only=""):
    """tls_only "1.0": the server speaks TLS 1.0 and nothing else (for the clients' refusal tests)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if tls_only == "1.0":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(pki, cert + ".crt"), os.path.join(pki, cert + ".key"))
    if require_client_cert:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(pki, "ca.crt"))
    return ctx


def serve(host, port, handler_class, context):
    """Starts the server on a daemon thread; returns (server, bound port)."""
    server = _Server((host, port), handler_class)
    # The handshake runs on the connection's own thread, so a client that stalls or fails it never
    # holds up the others.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server, server.server_address[1]


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60

    def setup(self):
        self.tls_error = None
        try:
            # The headers and the body leave in two writes: without this the body waits for the
            # client's delayed acknowledgement of the headers (about 40 ms).
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.request.settimeout(self.timeout)
            self.request.do_handshake()
        except (OSError, ValueError) as e:
            self.tls_error = str(e)
        super().setup()

    def handle(self):
        if self.tls_error is not None:
            self.close_connection = True
            self.tls_failed(self.tls_error)
            return
        super().handle()

    def tls_failed(self, error):
        """Called when a client's TLS handshake failed (no or a foreign client certificate, say)."""

    def log_message(self, fmt, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
