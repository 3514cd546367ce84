"""A whole access point in one process: the knock listener, the certificate download and the
controller, each on its own port; the knock reply names the other two.

    edge_service.py access-point [--port KNOCK_PORT] [--certdl-port N] [--controller-port N]
        plus the options of the knock, certdl and controller roles (see their files)

Prints "READY <knock port> certdl=<port> controller=<port> exception=<port> httpdns=<port> lb=<port>"
(ports 0 mean any free port); HTTP DNS, load balancer and exception reports are in selection_service.py.
--reply-tls-port and --reply-tolvar-port, when given, override what the knock reply names.
Records carry "role" ("knock", "certdl", "controller", "httpdns", "load_balancer", "exception_report"). Commands go to the role named by their
"role" member (same commands as in the single roles); {"cmd":"reset"} without "role" resets all.
"""
import argparse

from edge_service import Role
from roles import certdl, controller, knock, selection_service


class AccessPoint(Role):
    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--certdl-port", type=int, default=0)
        parser.add_argument("--controller-port", type=int, default=0)
        knock.Knock.add_arguments(parser)
        certdl.CertDownload.add_arguments(parser)
        controller.Controller.add_arguments(parser)
        selection_service.SelectionParts.add_arguments(parser)

    def __init__(self, args):
        super().__init__(args)
        self.knock = knock.Knock(args)
        self.certdl = certdl.CertDownload(args)
        self.controller = controller.Controller(args)
        # The parts share one output stream; each reports through this role's record().
        for part in (self.knock, self.certdl, self.controller):
            part.record = self.record
        self.selection = selection_service.SelectionParts(args, self.record)

    def start(self):
        certdl_port = self.certdl.serve(self.args.host, self.args.certdl_port)
        controller_port = self.controller.serve(self.args.host, self.args.controller_port)
        knock_args = argparse.Namespace(**vars(self.args))
        knock_args.reply_tls_port = self.args.reply_tls_port or certdl_port
        knock_args.reply_tolvar_port = self.args.reply_tolvar_port or controller_port
        self.knock.args = knock_args
        knock_port = self.knock.bind()
        self.knock.serve()
        selection_ports = self.selection.start(knock_port, controller_port)
        self.ready(knock_port, certdl=certdl_port, controller=controller_port, **selection_ports)

    def on_command(self, cmd):
        target = cmd.get("role")
        if target is None and cmd.get("cmd") == "reset":
            for part in (self.knock, self.certdl, self.controller):
                part.on_command(cmd)
            self.selection.reset(cmd)
            return None
        part = {"knock": self.knock, "certdl": self.certdl, "controller": self.controller}.get(target) or \
            self.selection.part(target)
        if part is None:
            return "unknown role"
        return part.on_command(cmd)

    def stop(self):
        for part in (self.knock, self.certdl, self.controller):
            part.stop()
        self.selection.stop()


ROLE = AccessPoint
