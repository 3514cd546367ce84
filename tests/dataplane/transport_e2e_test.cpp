// The tunnel end to end, over DTLS ("udp") and TLS ("tcp"), in the fixture's two namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "support/udp_stream.h"
#include "tunnel_e2e_fixture.h"

namespace {

using namespace edge_test::tunnel;
using edge_test::NetNs;
using edge_test::ServiceProcess;

class Transport : public TunnelTest, public testing::WithParamInterface<std::string> {
 protected:
  Transport() : TunnelTest(GetParam()) {}
};

// Traffic, the device, the routes and the link quality on one connection; then stop and again.
TEST_P(Transport, CarriesTrafficOverItsDeviceAndRoutes) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_FALSE(waitEvent(*server_process_, "handshake").isNull());

  // The device: point-to-point TUN, MTU 1400, queue 10000, up, its own flags kept.
  const std::string link = client_->execOk({"ip", "-d", "link", "show", kClientTun});
  for (const char* part : {"POINTOPOINT", "NOARP", "UP", "mtu 1400", "qlen 10000", "tun type tun"}) {
    EXPECT_TRUE(contains(link, part)) << part << " in\n" << link;
  }
  const std::string addr = client_->execOk({"ip", "-4", "addr", "show", kClientTun});
  EXPECT_TRUE(contains(addr, std::string("inet ") + kClientTunIp + " peer " + kServerTunIp + "/24")) << addr;

  // The routes: the policy's network through the tunnel, the access point through the real gateway.
  ASSERT_TRUE(eventually([&] {
    return contains(client_->execOk({"ip", "route", "show", kRoutedNet}), std::string("dev ") + kClientTun);
  })) << client_->execOk({"ip", "route"});
  const std::string host = client_->execOk({"ip", "route", "show", deployment::kServiceAddress});
  EXPECT_TRUE(contains(host, std::string("via ") + kGateway + " dev uplink")) << client_->execOk({"ip", "route"});

  // Pings, full-size packets included, across the tunnel and through the installed route.
  EXPECT_TRUE(ping(kServerTunIp));
  EXPECT_TRUE(ping(kServerTunIp, 3, 1372));
  EXPECT_TRUE(ping(kRoutedHost, 2, 1372));

  // A TCP download across the tunnel arrives intact.
  expectDownloadIntact(3);

  // Bulk traffic both ways fills the channel's socket: the writer waits for room and the session
  // stays sound, also with both directions full at once (a writer that waited for room while
  // keeping the reader out would wait for a peer that waits for it).
  const pid_t iperf = server_->spawn({"iperf3", "-s", "-B", kServerTunIp, "-p", "15201"});
  for (const char* direction : {"upload", "-R", "--bidir"}) {
    std::vector<std::string> run{"iperf3", "-c", kServerTunIp, "-p", "15201", "-t", "2", "--connect-timeout", "3000"};
    if (direction[0] == '-') run.push_back(direction);
    EXPECT_TRUE(eventually([&] { return client_->exec(run).ok(); }, 20s)) << direction;
  }
  server_->stop(iperf);
  EXPECT_TRUE(ping(kServerTunIp, 2));

  // Latency is measured; loss is none.
  Json::Value s;
  ASSERT_TRUE(eventually([&] {
    s = status();
    return s["latency"].asInt() >= 0;
  })) << s << driver_->output() << server_process_->output();
  EXPECT_EQ(s["loss"].asFloat(), 0.0f);

  // Stop, then connect again on the same process, while packets keep entering the device and
  // the link quality is being read (the close frees what both use).
  const pid_t flood = client_->spawn({"ping", "-n", "-q", "-i", "0.005", kServerTunIp});
  struct Window {
    std::atomic<bool> reading{true};
    std::thread thread;
    ~Window() {
      reading = false;
      if (thread.joinable()) thread.join();
    }
  } window;
  window.thread = std::thread([&] {
    while (window.reading) driver_->command(cmd("status"), 2s);
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(driver_->command(cmd("stop")));
  ASSERT_NO_FATAL_FAILURE(expectClosed(1, 0x1000));
  ASSERT_NO_FATAL_FAILURE(connect(2));
  client_->stop(flood);
  EXPECT_TRUE(ping(kServerTunIp, 2));
  ASSERT_TRUE(driver_->command(cmd("stop")));
  ASSERT_NO_FATAL_FAILURE(expectClosed(2, 0x1000));
}

// The user's stop ends the session with a close_notify the access point receives, over DTLS too,
// where nothing else would tell it (the record leaves outside any batch of writes).
TEST_P(Transport, TheAccessPointHearsTheClientsCloseNotify) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_NO_FATAL_FAILURE(connect(n));
    ASSERT_TRUE(ping(kServerTunIp, 2));  // batches of writes have come and gone
    ASSERT_TRUE(driver_->command(cmd("stop")));
    ASSERT_NO_FATAL_FAILURE(expectClosed(n, 0x1000));
    const Json::Value closed = waitEvent(*server_process_, "peer_closed", n, 10s);
    ASSERT_FALSE(closed.isNull()) << server_process_->output();
    // The library's "zero return": the session ended with the peer's close_notify.
    EXPECT_EQ(closed["error"].asString().substr(0, 2), std::to_string(WOLFSSL_ERROR_ZERO_RETURN) + " ") << closed;
  }
}

// Damage the client must drop without closing, and how the stream may cut or join packets.
TEST_P(Transport, ToleratesForeignPacketsAndStreamCuts) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  for (const char* foreign : {"foreign_magic", "foreign_address"}) {
    ASSERT_TRUE(server_process_->command(cmd(foreign))) << foreign;
    EXPECT_TRUE(ping(kServerTunIp, 2)) << "after " << foreign;
  }
  if (tcp()) {
    Json::Value coalesce = cmd("coalesce");
    coalesce["count"] = 4;
    ASSERT_TRUE(server_process_->command(coalesce));
    EXPECT_TRUE(ping(kServerTunIp, 12, 1000, "0.05"));  // replies arrive four to a write
    coalesce["count"] = 0;
    ASSERT_TRUE(server_process_->command(coalesce));
    ASSERT_TRUE(server_process_->command(toggle("split", true)));
    EXPECT_TRUE(ping(kServerTunIp, 3, 1372));  // every reply cut over two writes
    ASSERT_TRUE(server_process_->command(toggle("split", false)));
  }
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty()) << driver_->output();

  // Probes the access point leaves unanswered: loss on "udp"; "tcp" reports none.
  ASSERT_TRUE(eventually([&] { return status()["latency"].asInt() >= 0; }));
  ASSERT_TRUE(server_process_->command(toggle("drop_probes", true)));
  if (tcp()) {
    ASSERT_FALSE(waitEvent(*server_process_, "probe", eventsOf(*server_process_, "probe").size() + 4, 20s).isNull());
    EXPECT_EQ(status()["loss"].asFloat(), 0.0f);
  } else {
    Json::Value s;
    EXPECT_TRUE(eventually([&] {
      s = status();
      return s["loss"].asFloat() > 0.0f;
    })) << s;
  }
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty());
}

// Each close reason ends the connection once with its code; the next connection works.
TEST_P(Transport, ClosesOnceWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  const struct {
    const char* command;
    int code;
  } cases[] = {{"disconnect", 0x1004}, {"bad_token", 0x1003}, {"bad_length", 0x1003}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ++n;
    ASSERT_NO_FATAL_FAILURE(connect(n));
    ASSERT_TRUE(server_process_->command(cmd(c.command)));
    ASSERT_NO_FATAL_FAILURE(expectClosed(n, c.code));
  }
  ASSERT_NO_FATAL_FAILURE(connect(n + 1));
  EXPECT_TRUE(ping(kServerTunIp, 2));
}

// An access point that falls silent is given up after 30 s.
TEST_P(Transport, SilentAccessPointTimesOut) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(server_process_->command(toggle("silent", true)));
  ASSERT_NO_FATAL_FAILURE(expectClosed(1, 0x1001, 60s));
}

// The client refuses an access point whose certificate is not from the deployment's CA or does
// not name it.
TEST_P(Transport, RefusesAccessPointsItCannotTrust) {
  const struct {
    const char* cert;
    const char* key;
  } cases[] = {{"foreign-server.crt", "foreign-server.key"}, {"wrongname.crt", "wrongname.key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    ASSERT_NO_FATAL_FAILURE(startServer({"--cert", pki(c.cert), "--key", pki(c.key)}));
    ASSERT_NO_FATAL_FAILURE(startDriver());
    ASSERT_TRUE(driver_->command(cmd("connect")));
    EXPECT_FALSE(waitEvent(*driver_, "connect_failed", 1, 60s).isNull()) << driver_->output();
    EXPECT_TRUE(eventsOf(*driver_, "connected").empty());
    EXPECT_FALSE(client_->exec({"ip", "link", "show", kClientTun}).ok()) << "TUN device left behind";
    checkDriverEndsCleanly();
    driver_.reset();
    server_process_.reset();
  }
  if (!tcp()) return;
  // Another TLS 1.3 implementation with a foreign certificate.
  const pid_t other = server_->spawn({"openssl", "s_server", "-tls1_3", "-quiet", "-accept",
                                      std::string(deployment::kServiceAddress) + ":4443", "-cert",
                                      pki("foreign-server.crt"), "-key", pki("foreign-server.key")});
  ASSERT_TRUE(eventually([&] { return contains(server_->execOk({"ss", "-ltn"}), ":4443"); }, 10s));
  ASSERT_NO_FATAL_FAILURE(startDriver(4443));
  ASSERT_TRUE(driver_->command(cmd("connect")));
  EXPECT_FALSE(waitEvent(*driver_, "connect_failed", 1, 60s).isNull()) << driver_->output();
  EXPECT_TRUE(eventsOf(*driver_, "connected").empty());
  server_->stop(other);
}

// Nobody answers at the access point's port: the set-up gives up after its bounded tries and
// leaves nothing behind.
TEST_P(Transport, GivesUpOnAnAccessPointThatNeverAnswers) {
  ASSERT_NO_FATAL_FAILURE(startDriver(4999));
  ASSERT_TRUE(driver_->command(cmd("connect")));
  EXPECT_FALSE(waitEvent(*driver_, "connect_failed", 1, 90s).isNull()) << driver_->output();
  EXPECT_FALSE(client_->exec({"ip", "link", "show", kClientTun}).ok()) << "TUN device left behind";
}

// A peer that closes its session (both protocols) or resets its TCP connection ends the
// connection as the peer's disconnect, at once, although the client goes on writing to it.
TEST_P(Transport, PeerGoneClosesAsDisconnect) {
  std::vector<bool> resets{false};
  if (tcp()) resets.push_back(true);
  for (const bool reset : resets) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startDriver());
    ASSERT_NO_FATAL_FAILURE(connect());
    if (reset) {
      ASSERT_TRUE(server_process_->command(cmd("reset")));
    } else {
      server_process_.reset();  // the server ends with its input and closes its session
    }
    ASSERT_NO_FATAL_FAILURE(expectClosed(1, 0x1004, 20s));
    checkDriverEndsCleanly();
    driver_.reset();
    server_process_.reset();
  }
}

// A socket at the access point's address that takes the client's datagrams (or its connection)
// and never answers: every handshake attempt would wait out its full time. Returns its port.
struct SilentPeer {
  int fd = -1;
  int port = 0;
  ~SilentPeer() {
    if (fd >= 0) ::close(fd);
  }
};

void openSilentPeer(const NetNs& ns, bool tcp, SilentPeer& peer) {
  edge_test::runInNetNs(ns, [&] {
    peer.fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, deployment::kServiceAddress, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (peer.fd < 0 || ::bind(peer.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (tcp && ::listen(peer.fd, 4) != 0) || ::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    peer.port = ntohs(addr.sin_port);
  });
}

// A stop during the channel set-up (five tries of six seconds against a silent peer) ends it at
// once: the set-up fails, nothing is left behind, and the driver can connect again.
TEST_P(Transport, StopCutsTheChannelSetUpShort) {
  SilentPeer peer;
  ASSERT_NO_FATAL_FAILURE(openSilentPeer(*server_, tcp(), peer));
  ASSERT_GT(peer.port, 0);
  ASSERT_NO_FATAL_FAILURE(startDriver(peer.port));
  ASSERT_TRUE(driver_->command(cmd("connect")));
  std::this_thread::sleep_for(1s);  // the first handshake attempt is under way
  ASSERT_TRUE(eventsOf(*driver_, "connect_failed").empty()) << driver_->output();
  ASSERT_TRUE(driver_->command(cmd("stop")));
  // Without the stop the set-up would go on for half a minute.
  EXPECT_FALSE(waitEvent(*driver_, "connect_failed", 1, 10s).isNull()) << driver_->output();
  EXPECT_TRUE(eventsOf(*driver_, "connected").empty());
  EXPECT_TRUE(contains(driver_->output(), std::string(tcp() ? "tls" : "dtls") + " set-up stopped")) << driver_->output();
  EXPECT_FALSE(client_->exec({"ip", "link", "show", kClientTun}).ok()) << "TUN device left behind";
}

// The pool runs five long work items per connection: a smaller pool fails the set-up with a reason
// instead of leaving the uplink without its worker.
TEST_P(Transport, TooSmallAPoolFailsTheSetUp) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver(0, {"--pool-threads", "4"}));
  ASSERT_TRUE(driver_->command(cmd("connect")));
  EXPECT_FALSE(waitEvent(*driver_, "connect_failed", 1, 20s).isNull()) << driver_->output();
  EXPECT_TRUE(contains(driver_->output(), "the thread pool has 4 threads, the connection needs 5")) << driver_->output();
  EXPECT_TRUE(eventsOf(*server_process_, "handshake").empty());
}

// A protocol setting that names no channel fails the set-up with its reason: never a connection
// without a channel, and nothing left behind.
TEST_P(Transport, AProtocolThatNamesNoChannelFailsTheSetUp) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver(0, {"--proto", "sctp"}));
  ASSERT_TRUE(driver_->command(cmd("connect")));
  EXPECT_FALSE(waitEvent(*driver_, "connect_failed", 1, 20s).isNull()) << driver_->output();
  EXPECT_TRUE(eventsOf(*driver_, "connected").empty()) << driver_->output();
  EXPECT_TRUE(contains(driver_->output(), "\"transport_protocol\" is \"sctp\"")) << driver_->output();
  EXPECT_TRUE(eventsOf(*server_process_, "handshake").empty());
  EXPECT_FALSE(client_->exec({"ip", "link", "show", kClientTun}).ok()) << "TUN device left behind";
}

// A program that exits while connected: its pool workers end before static destruction frees the
// channels and the queues they use (a sanitizer report or a crash otherwise).
TEST_P(Transport, ExitWhileConnectedEndsCleanly) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(ping(kServerTunIp, 2));
  driver_->command(cmd("exit"), 1s);  // the process ends instead of answering
  checkDriverEndsCleanly();
  driver_.reset();
}

// A pool task that throws ends its connection as a transport failure, with a log line naming the
// worker; the program goes on and connects again.
TEST_P(Transport, AThrowingPoolTaskFailsTheConnectionNotTheProgram) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect(1));
  ASSERT_TRUE(driver_->command(cmd("fault")));
  ASSERT_NO_FATAL_FAILURE(expectClosed(1, 0x1006));
  EXPECT_TRUE(contains(driver_->output(), "Read worker thread ended by an unexpected error: planted read fault"))
      << driver_->output();
  ASSERT_NO_FATAL_FAILURE(connect(2));
  EXPECT_TRUE(ping(kServerTunIp, 2));
}

// The renewals of both ends as each counts them: the client's status, the access point's statistics.
void printKeyUpdates(const Json::Value& client, const Json::Value& ap) {
  std::printf("key updates: client sent %llu in %llu records, the access point saw %llu; the access point sent %llu, the "
              "client saw %llu\n",
              static_cast<unsigned long long>(client["key_updates_sent"].asUInt64()),
              static_cast<unsigned long long>(client["records_out"].asUInt64()),
              static_cast<unsigned long long>(ap["key_updates_received"].asUInt64()),
              static_cast<unsigned long long>(ap["key_updates_sent"].asUInt64()),
              static_cast<unsigned long long>(client["key_updates_received"].asUInt64()));
}

// A bulk transfer both ways, long enough for both ends to renew their sending keys (after a count of
// records lowered for the test) more than once: the access point sees the client's new keys, the
// client the access point's, the files arrive whole, and every record sent was read.
TEST_P(Transport, KeysAreRenewedBothWaysInALongTransferAndNothingIsLost) {
  constexpr const char* kRecords = "12000";
  ASSERT_NO_FATAL_FAILURE(startServer({"--key-update-records", kRecords}));
  driverExtra_ = {"--key-update-records", kRecords};
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());

  // Down: a file from the access point's side; up: a file to a receiver there.
  expectDownloadIntact(48, 60s);
  edge_test::TempDir dir("edge-upload");
  const std::string blob = dir.file("up");
  client_->execOk({"dd", "if=/dev/urandom", "of=" + blob, "bs=1M", "count=48", "status=none"});
  const std::string received = dir.file("received");
  const pid_t sink = server_->spawn(
      {"python3", "-c",
       "import socket, hashlib\n"
       "s = socket.socket()\n"
       "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
       "s.bind(('" + std::string(kServerTunIp) + "', 18081))\n"
       "s.listen(1)\n"
       "c, _ = s.accept()\n"
       "h = hashlib.sha256()\n"
       "while True:\n"
       "    d = c.recv(1 << 20)\n"
       "    if not d:\n"
       "        break\n"
       "    h.update(d)\n"
       "open('" + received + "', 'w').write(h.hexdigest())\n"});
  EXPECT_TRUE(eventually([&] {
    return client_->exec({"python3", "-c",
                          "import socket\ns = socket.create_connection(('" + std::string(kServerTunIp) +
                              "', 18081), timeout=60)\ns.sendall(open('" + blob + "', 'rb').read())\ns.close()\n"})
        .ok();
  }, 60s));
  EXPECT_TRUE(eventually([&] { return ::access(received.c_str(), R_OK) == 0; }, 30s));
  server_->stop(sink);
  std::string sums = client_->execOk({"sha256sum", blob});
  std::string got;
  std::getline(std::ifstream(received), got);
  EXPECT_EQ(sums.substr(0, 64), got);

  // Every record sent was read (or lost in a full receive buffer, which the kernel counts): sampled
  // around the other end's count, with one heartbeat in flight at most.
  const Json::Value before = status();
  const Json::Value ap = serverStats();
  const Json::Value after = status();
  ASSERT_FALSE(ap.isNull());
  printKeyUpdates(after, ap);
  std::printf("records: client out %llu, access point in %llu; access point out %llu, client in %llu\n",
              static_cast<unsigned long long>(before["records_out"].asUInt64()),
              static_cast<unsigned long long>(ap["records_in"].asUInt64()),
              static_cast<unsigned long long>(ap["records_out"].asUInt64()),
              static_cast<unsigned long long>(after["records_in"].asUInt64()));
  // Each end renews by its own count, which starts again at each renewal, and asks for the other's;
  // the answers count as renewals of the end that makes them. Each end sees every renewal of the other
  // once: its count is the other's, but for one under way between the snapshots.
  EXPECT_GE(after["key_updates_sent"].asUInt64(), 2u) << driver_->output();
  EXPECT_GE(ap["key_updates_sent"].asUInt64(), 2u) << server_process_->output();
  EXPECT_LE(after["key_updates_sent"].asUInt64(),
            after["records_out"].asUInt64() / 12000 + ap["key_updates_sent"].asUInt64() + 1)
      << driver_->output();
  EXPECT_GE(ap["key_updates_received"].asUInt64(), after["key_updates_sent"].asUInt64());
  EXPECT_GE(after["key_updates_received"].asUInt64(), ap["key_updates_sent"].asUInt64());
  EXPECT_LE(ap["key_updates_received"].asUInt64(), before["key_updates_sent"].asUInt64() + 1) << server_process_->output();
  EXPECT_LE(after["key_updates_received"].asUInt64(), ap["key_updates_sent"].asUInt64() + 1) << driver_->output();
  const long long apDrops = udpReceiveDrops(*server_), clientDrops = udpReceiveDrops(*client_);
  EXPECT_GE(ap["records_in"].asInt64() + 1 + apDrops, before["records_out"].asInt64());
  EXPECT_LE(ap["records_in"].asInt64(), after["records_out"].asInt64());
  EXPECT_GE(after["records_in"].asInt64() + 1 + clientDrops, ap["records_out"].asInt64());
  EXPECT_GT(before["records_out"].asInt64(), 2 * 12000);
  EXPECT_GT(ap["records_out"].asInt64(), 2 * 12000);
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty()) << driver_->output();
  EXPECT_TRUE(ping(kServerTunIp, 2));
}

// The access point on its default limits renews nothing of its own in a few megabytes both ways,
// while the client renews every 100 records and asks for the access point's: the access point answers
// each renewal once (its answers count as its renewals), and each end sees each of the other's once.
TEST_P(Transport, EachEndCountsTheOthersRenewalsOnce) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  driverExtra_ = {"--key-update-records", "100"};
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  expectDownloadIntact(8, 60s);
  EXPECT_TRUE(ping(kServerTunIp, 1000, 1200, "0.003"));
  const Json::Value before = status();
  const Json::Value ap = serverStats();
  const Json::Value after = status();
  ASSERT_FALSE(ap.isNull());
  printKeyUpdates(after, ap);
  EXPECT_GE(after["key_updates_sent"].asUInt64(), 2u) << driver_->output();
  // One renewal and its answer may be under way between the snapshots: none starts before the last
  // one's answer is over.
  EXPECT_LE(ap["key_updates_sent"].asUInt64(), after["key_updates_sent"].asUInt64()) << server_process_->output();
  EXPECT_GE(ap["key_updates_sent"].asUInt64() + 1, before["key_updates_sent"].asUInt64()) << server_process_->output();
  EXPECT_LE(after["key_updates_received"].asUInt64(), ap["key_updates_sent"].asUInt64() + 1) << server_process_->output();
  EXPECT_GE(after["key_updates_received"].asUInt64() + 1, ap["key_updates_sent"].asUInt64()) << server_process_->output();
  EXPECT_LE(ap["key_updates_received"].asUInt64(), before["key_updates_sent"].asUInt64() + 1) << server_process_->output();
  EXPECT_GE(ap["key_updates_received"].asUInt64() + 1, after["key_updates_sent"].asUInt64()) << server_process_->output();
}

// With a count of records it never reaches, the client renews its sending keys by time: about once
// an interval (its reader looks at the keys at least once a second, also while nothing arrives),
// never more often, and the access point sees each renewal.
TEST_P(Transport, KeysAreRenewedByTimeAlone) {
  constexpr uint64_t kIntervalMs = 1000;
  ASSERT_NO_FATAL_FAILURE(startServer());
  driverExtra_ = {"--key-update-ms", std::to_string(kIntervalMs)};
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto start = std::chrono::steady_clock::now();
  const Json::Value clientBefore = status();
  const Json::Value apBefore = serverStats();
  // A little traffic both ways: a DTLS renewal is over once the access point's acknowledgement arrives,
  // and seen there with the next record.
  EXPECT_TRUE(ping(kServerTunIp, 40, 56, "0.2"));
  const Json::Value client = status();
  const Json::Value ap = serverStats();
  const auto elapsedMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  const uint64_t sent = client["key_updates_sent"].asUInt64() - clientBefore["key_updates_sent"].asUInt64();
  const uint64_t seen = ap["key_updates_received"].asUInt64() - apBefore["key_updates_received"].asUInt64();
  std::printf("in %llu ms the client renewed its keys %llu times, the access point saw %llu\n",
              static_cast<unsigned long long>(elapsedMs), static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(seen));
  // 8 s of pings: at least one renewal in every two intervals or so, never more than one an interval.
  EXPECT_GE(sent * 2 * kIntervalMs + 2 * kIntervalMs, elapsedMs) << driver_->output();
  EXPECT_LE(sent, elapsedMs / kIntervalMs + 1) << driver_->output();
  EXPECT_LE(seen, sent) << server_process_->output();
  EXPECT_GE(seen + 1, sent) << server_process_->output();
}

// Packets from the access point's side that its host must fragment or that fill the tunnel's MTU
// reach the client: the access point's device has the tunnel's MTU, so its host never hands it a
// packet that one transport packet cannot carry.
TEST_P(Transport, PacketsFromTheAccessPointsSideUpToAndBeyondTheMtuArrive) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(ping(kServerTunIp, 2));
  for (const int size : {1300, 1372, 1422, 1450, 1472, 3000, 8000}) {
    SCOPED_TRACE(size);
    const edge_test::CommandResult r = server_->exec({"ping", "-n", "-c", "2", "-i", "0.2", "-W", "3", "-M", "dont", "-s",
                                                      std::to_string(size), kClientTunIp});
    EXPECT_TRUE(r.ok()) << r.output;
  }
  const Json::Value stats = serverStats();
  EXPECT_EQ(stats["send_failed"].asInt(), 0) << stats;
  EXPECT_TRUE(eventsOf(*server_process_, "send_failed").empty());
}

// An access point that cannot send a packet (its device's MTU raised above what a DTLS record
// carries) counts it and records its session's first failure, instead of losing it in silence.
TEST_P(Transport, AnAccessPointsFailedSendIsCountedAndRecorded) {
  if (tcp()) GTEST_SKIP() << "a TLS stream carries any size";
  ASSERT_NO_FATAL_FAILURE(startServer({"--tun-mtu", "1500"}));
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  server_->exec({"ping", "-n", "-c", "3", "-i", "0.2", "-W", "1", "-M", "dont", "-s", "1472", kClientTunIp});
  ASSERT_FALSE(waitEvent(*server_process_, "send_failed", 1, 10s).isNull()) << server_process_->output();
  const Json::Value stats = serverStats();
  EXPECT_GE(stats["send_failed"].asInt(), 3) << stats;
  EXPECT_EQ(eventsOf(*server_process_, "send_failed").size(), 1u);
  EXPECT_TRUE(ping(kServerTunIp, 2)) << "the session goes on";
}

// The access point's TUN writer falls behind (its device stalls for 3 s) under a flood from the
// client: the access point drops what does not fit and counts it, and meanwhile goes on serving
// the session (heartbeats answered), as a real one would, instead of waiting for its writer.
TEST_P(Transport, AnAccessPointWhoseDeviceStallsDropsAndGoesOnServing) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  edge_test::UdpStream flood(*client_, *server_, kServerTunIp, 17003);
  flood.start(10000, 200);
  std::this_thread::sleep_for(500ms);
  Json::Value stall = cmd("stall_tun");
  stall["ms"] = 3000;
  ASSERT_TRUE(server_process_->command(stall));
  const size_t probesAtStall = eventsOf(*server_process_, "probe").size();
  std::this_thread::sleep_for(2500ms);
  const size_t probesDuringStall = eventsOf(*server_process_, "probe").size() - probesAtStall;
  flood.stop();
  EXPECT_GE(probesDuringStall, 2u) << "the session stopped serving while its writer was behind";
  const Json::Value stats = serverStats();
  EXPECT_GT(stats["tun_dropped"].asInt(), 0) << stats;
  // Once the device works again, so does the tunnel.
  EXPECT_TRUE(eventually([&] { return client_->exec({"ping", "-n", "-c", "1", "-W", "1", kServerTunIp}).ok(); }, 10s));
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty()) << driver_->output();
}

// The access point spreads a session over threads (receiving, decrypting, writing to its device,
// reading it and sending): under a burst both ways at once the packets of each direction still
// arrive in the order sent, on a path that keeps order.
TEST_P(Transport, BurstsBothWaysCrossTheAccessPointInOrder) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  edge_test::UdpStream up(*client_, *server_, kServerTunIp, 17004);
  edge_test::UdpStream down(*server_, *client_, kClientTunIp, 17005);
  up.start(40000, 1000);
  down.start(40000, 1000);
  std::this_thread::sleep_for(2s);
  up.stop();
  down.stop();
  std::this_thread::sleep_for(500ms);  // the last ones arrive
  for (const edge_test::UdpStream* s : {&up, &down}) {
    SCOPED_TRACE(s == &up ? "client to access point" : "access point to client");
    EXPECT_GT(s->received(), 1000u) << s->sent();
    EXPECT_EQ(s->late(), 0u) << s->received();
    EXPECT_EQ(s->duplicates(), 0u);
  }
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty()) << driver_->output();
}

// A stop while the access point's queues are full (its device stalled for a minute under a flood)
// ends every one of its threads at once: the program exits cleanly, without waiting for the stall.
TEST_P(Transport, AnAccessPointStoppedWithFullQueuesEndsEveryThread) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  Json::Value stall = cmd("stall_tun");
  stall["ms"] = 60000;
  ASSERT_TRUE(server_process_->command(stall));
  edge_test::UdpStream flood(*client_, *server_, kServerTunIp, 17006);
  flood.start(40000, 1000);
  ASSERT_TRUE(eventually([&] { return serverStats()["tun_dropped"].asInt() > 0; }, 20s)) << "the queues never filled";
  checkServerEndsCleanly(10s);
  flood.stop();
}

INSTANTIATE_TEST_SUITE_P(Protocols, Transport, testing::Values("udp", "tcp"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
