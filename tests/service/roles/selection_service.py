"""The services a client asks before it knocks, as parts of the access point: HTTP DNS, the load
balancer and the exception-report endpoint, each on its own port.

Options (added to the access point's): --httpdns-port (HTTPS, default any free port), --httpdns-hosts
(the service addresses HTTP DNS listens on, joined by commas; default the access point's host), --lb-port,
--exception-port, --httpdns-account/--httpdns-secret/--ips (HTTP DNS), --edges (the load balancer's answer; by default
one edge: the access point itself, with --edge-domain and --edge-mtls-domain).
"""
import json

from roles import exception_report, httpdns, load_balancer


class SelectionParts:
    names = ("httpdns", "load_balancer", "exception_report")

    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--httpdns-port", type=int, default=0)
        parser.add_argument("--httpdns-hosts", default="")
        parser.add_argument("--lb-port", type=int, default=0)
        parser.add_argument("--exception-port", type=int, default=0)
        parser.add_argument("--edge-domain", default="auth.edge.test")
        parser.add_argument("--edge-mtls-domain", default="mtls.edge.test")
        httpdns.HttpDns.add_arguments(parser)
        load_balancer.LoadBalancer.add_arguments(parser)

    def __init__(self, args, record):
        self.args = args
        self.parts = {"httpdns": httpdns.HttpDns(args), "load_balancer": load_balancer.LoadBalancer(args),
                      "exception_report": exception_report.ExceptionReport(args)}
        for part in self.parts.values():
            part.record = record

    def start(self, knock_port, controller_port):
        """Starts the listeners; returns their ports by name."""
        if self.args.edges == "[]":
            edge = {"ip": self.args.host, "port": controller_port, "sdpudp_port": knock_port,
                    "domain": self.args.edge_domain, "mtls_domain": self.args.edge_mtls_domain}
            self.parts["load_balancer"].edges = lambda: json.dumps([edge])
        return {
            "httpdns": self.parts["httpdns"].serve(self.args.httpdns_hosts or self.args.host, self.args.httpdns_port),
            "lb": self.parts["load_balancer"].serve(self.args.host, self.args.lb_port),
            "exception": self.parts["exception_report"].serve(self.args.host, self.args.exception_port),
        }

    def part(self, name):
        return self.parts.get(name)

    def reset(self, cmd):
        for part in self.parts.values():
            part.on_command(cmd)

    def stop(self):
        for part in self.parts.values():
            part.stop()
