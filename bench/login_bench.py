#!/usr/bin/env python3
"""Login time of the engine against the local access service, by phase.

Two network namespaces joined by a veth pair: the client (edge-login-driver) in one, the whole access
service (tests/service access-point role: HTTP DNS, load balancer, knock, certificate download,
controller; and edge-transport-server) at the deployment's service address in the other. Each login
goes 1000 -> ... -> 1020 through HTTP DNS and the load balancer, then waits for the first access-policy
fetch, then stops (1022 -> 1023). A phase is the time between the arrivals of consecutive steps at the
service (or of the client's window messages), as this script sees them.

    bench/login_bench.py --build BUILD_DIR [--logins 20] [--proto udp|tcp]

Needs root. Prints the median, minimum and maximum of every phase in milliseconds.
"""
import argparse
import json
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE_ADDRESS = "10.77.0.2"
HOST_ADDRESS = "10.77.0.1"
GATEWAY = "10.77.0.254"
TUNNEL_PORT = 4433


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def deployment_values(build, name):
    """The quoted values of one line of the generated deployment header (a list's entries)."""
    with open(os.path.join(build, "generated", "edge_deployment.h")) as f:
        for line in f:
            if " %s = " % name in line or " %s[] = " % name in line:
                return line.split('"')[1::2]
    raise SystemExit("no %s in the deployment header" % name)


def deployment_value(build, name):
    """A value of the generated deployment header."""
    return deployment_values(build, name)[0]


class Process:
    """A line-protocol child: every RECORD and READY line is queued with its arrival time."""

    def __init__(self, argv, log):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 1

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))

    def wait_ready(self, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                _, line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line.startswith("READY"):
                return
        raise SystemExit("a service did not start; see the bench log")

    def send(self, cmd):
        cmd["id"] = str(self.next_id)
        self.next_id += 1
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def records(self):
        """Records that arrived since the last call, with their arrival times."""
        out = []
        while True:
            try:
                t, line = self.lines.get_nowait()
            except queue.Empty:
                return out
            if line.startswith("RECORD "):
                out.append((t, json.loads(line[7:])))

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=40)
        except Exception:
            self.proc.kill()


def mark_of(record):
    role = record.get("role")
    if role == "httpdns":
        return "httpdns"
    if role == "load_balancer":
        return "load_balancer"
    if role == "knock":
        return "knock"
    if role == "certdl":
        return "bundle"
    if role == "controller":
        grant = record.get("grant_type")
        if grant:
            return "grant_" + grant
        return {"/client/services/connecting": "connecting", "/client/access_policies": "policy"}.get(
            record.get("path"))
    if record.get("event") == "handshake":
        return "handshake"
    if record.get("event") == "window":
        return {1017: "1017", 1020: "1020", 1023: "1023"}.get(record.get("type"))
    return None


def one_login(driver, service, transport):
    marks = []  # (time, name), first arrival of each name (the two knocks apart)
    t0 = time.monotonic()
    driver.send({"cmd": "login"})
    seen = set()
    deadline = t0 + 30
    while time.monotonic() < deadline:
        for source in (service, transport, driver):
            for t, record in source.records():
                name = mark_of(record)
                if name is None:
                    continue
                if name == "knock" and "bundle" in seen:
                    name = "knock2"  # the knock before the grant; the first may come as a burst
                if name in seen:
                    continue
                seen.add(name)
                marks.append((t, name))
        if "policy" in seen and "1020" in seen:
            break
        time.sleep(0.001)
    else:
        raise SystemExit("a login did not complete: %s" % sorted(seen))
    marks.sort()
    driver.send({"cmd": "stop"})
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if any(mark_of(r) == "1023" for _, r in driver.records()):
            break
        time.sleep(0.005)
    service.records()
    transport.records()
    phases = {}
    previous_t, previous = t0, "start"
    for t, name in marks:
        phases["%s -> %s" % (previous, name)] = (t - previous_t) * 1000
        previous_t, previous = t, name
    phases["total 1000 -> 1020"] = (dict((n, t) for t, n in marks)["1020"] - t0) * 1000
    return phases


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--logins", type=int, default=20)
    parser.add_argument("--proto", default="udp")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("must run as root")
    build = os.path.abspath(args.build)
    pki = deployment_value(build, "kPkiDir")
    cli, srv = "edgebench-c-%d" % os.getpid(), "edgebench-s-%d" % os.getpid()
    log = open(os.path.join(build, "login-bench.log"), "w")
    procs = []
    try:
        sh("ip", "netns", "add", cli)
        sh("ip", "netns", "add", srv)
        sh("ip", "link", "add", "uplink", "netns", cli, "type", "veth", "peer", "name", "pop0", "netns", srv)
        for ns in (cli, srv):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", cli, "addr", "add", HOST_ADDRESS + "/24", "dev", "uplink")
        sh("ip", "-n", srv, "addr", "add", SERVICE_ADDRESS + "/24", "dev", "pop0")
        sh("ip", "-n", srv, "addr", "add", GATEWAY + "/24", "dev", "pop0")
        # The HTTP DNS service's addresses, which the service plays too.
        httpdns_hosts = deployment_values(build, "kHttpDnsServers")
        for address in httpdns_hosts:
            sh("ip", "-n", srv, "addr", "add", address + "/24", "dev", "pop0")
        sh("ip", "-n", cli, "link", "set", "uplink", "up")
        sh("ip", "-n", srv, "link", "set", "pop0", "up")
        sh("ip", "-n", cli, "route", "add", "default", "via", GATEWAY)

        service = Process(["ip", "netns", "exec", srv, "python3", os.path.join(TOP, "tests/service/edge_service.py"),
                           "access-point", "--host", SERVICE_ADDRESS, "--port", "8000", "--pki", pki,
                           "--knock-key", deployment_value(build, "kKnockKey"),
                           "--knock-key-suffix", deployment_value(build, "kKnockKeySuffix"),
                           "--bundle-password", deployment_value(build, "kBundlePassword"),
                           "--client-id", deployment_value(build, "kOAuthClientId"),
                           "--client-secret", deployment_value(build, "kOAuthClientSecret"),
                           "--controller-port", "8443", "--client-cert", "optional",
                           "--tunnel-port", str(TUNNEL_PORT), "--policies", '[{"cidr":"10.201.0.0/16","protocol":"all"}]',
                           "--httpdns-port", "443", "--httpdns-hosts", ",".join(httpdns_hosts),
                           "--lb-port", "18443", "--exception-port", "11879",
                           "--httpdns-account", deployment_value(build, "kHttpDnsAccountId"),
                           "--httpdns-secret", deployment_value(build, "kHttpDnsSecret")], log)
        procs.append(service)
        transport = Process(["ip", "netns", "exec", srv, os.path.join(build, "bin", "edge-transport-server"),
                             "--proto", args.proto, "--host", SERVICE_ADDRESS, "--port", str(TUNNEL_PORT), "--pki", pki,
                             "--tun", "tun_pop", "--server-ip", "172.29.0.1", "--client-ip", "172.29.0.2",
                             "--prefix", "24", "--token", "746b3031"], log)
        procs.append(transport)
        service.wait_ready()
        transport.wait_ready()
        workdir = os.path.join(build, "login-bench")
        os.makedirs(workdir, exist_ok=True)
        driver = Process(["ip", "netns", "exec", cli, os.path.join(build, "bin", "edge-login-driver"),
                          "--dir", workdir, "--proto", args.proto], log)
        procs.append(driver)
        driver.wait_ready()

        runs = [one_login(driver, service, transport) for _ in range(args.logins)]
        names = []
        for run in runs:
            for name in run:
                if name not in names:
                    names.append(name)
        print("login phases over %d logins (%s), milliseconds: median  min  max" % (len(runs), args.proto))
        for name in names:
            values = [run[name] for run in runs if name in run]
            print("  %-34s %8.1f %8.1f %8.1f  (%d)" % (name, statistics.median(values), min(values), max(values),
                                                      len(values)))
    finally:
        for p in reversed(procs):
            p.close()
        for ns in (cli, srv):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
