#!/usr/bin/env python3
"""The local access service: the client's peers, one role per process.

    edge_service.py ROLE [--host ADDR] [--port N] [--pki DIR] [role options]

A role prints "READY <port>" on standard output once it listens, then one "RECORD <json>" line for
every request it sees. Tests steer it with one JSON object per line on standard input; each command
is answered with "ACK <id>" (or "NAK <id> <reason>"). The role ends when standard input closes, so it
never outlives the test that started it.
"""
import argparse
import importlib
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

_out_lock = threading.Lock()


def emit(line):
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Role:
    """Base of every role: records, readiness and the command channel."""

    def __init__(self, args):
        self.args = args

    @staticmethod
    def add_arguments(parser):
        pass

    def ready(self, port):
        emit("READY %d" % port)

    def record(self, obj):
        emit("RECORD " + json.dumps(obj, sort_keys=True))

    def start(self):
        """Starts serving in the background and calls ready()."""
        raise NotImplementedError

    def on_command(self, cmd):
        """Applies one test command; returns None on success or a reason text."""
        return "unknown command"

    def stop(self):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--pki", default="")
    known, rest = parser.parse_known_args()
    module = importlib.import_module("roles." + known.role.replace("-", "_"))
    role_parser = argparse.ArgumentParser(prog=known.role)
    module.ROLE.add_arguments(role_parser)
    role_args = role_parser.parse_args(rest)
    for k, v in vars(known).items():
        setattr(role_args, k, v)
    role = module.ROLE(role_args)
    role.start()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except ValueError:
            emit("NAK - not json")
            continue
        cid = cmd.get("id", "-")
        try:
            reason = role.on_command(cmd)
        except Exception as e:  # a bad command must not end the service
            reason = "error: %s" % e
        emit("ACK %s" % cid if reason is None else "NAK %s %s" % (cid, reason))
    role.stop()
    os._exit(0)


if __name__ == "__main__":
    main()
