/*
 * Sends knocks: a UDP packet carrying a message type, a JSON body, the source address, a
 * timestamp-derived code and a keyed SHA-256 digest, sent to an access point, then waits for its
 * JSON reply. An accepted reply sets the static ports and finished flags and calls the callback on
 * the knocking thread; a refused, void or missing one sets the failure flags. knock() blocks until
 * its exchange ends, after which a drain owns the socket until the next knock. An accepted
 * controller-port reply under 60 seconds old is reused instead of knocking again.
 */
#include "access/sdp_task.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <log4cpp/Category.hh>
#include <openssl/evp.h>

#include <QUuid>

#include "access/answer_fields.h"
#include "access/cancel_token.h"
#include "access/error_log.h"
#include "access/json_text.h"
#include "base/console_line.h"
#include "base/log.h"
#include "base/thread_entry.h"
#include "edge_deployment.h"

// Reads further replies of an answered knock on that knock's socket until a five-second pause, or
// until the next knock stops it; it owns the socket and closes it when it ends.
class SdpTask::Drain {
 public:
  // If run() throws, the guard's second action closes the socket; if eventfd fails, wake_ is
  // negative and run() polls in short slices.
  explicit Drain(int sock)
      : sock_(sock), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] {
          runThreadGuarded("Sdp drain", [this] { run(); }, [this] { ::close(sock_); });
        }) {}
  // The thread is stopped and joined before the wake-up descriptor closes, so run() never polls a
  // closed one.
  ~Drain() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }
  // Ends the drain at once: the next knock waits for it, so no poll interval may hold it up.
  void stop() {
    stop_ = true;
    if (wake_ >= 0) {
      const uint64_t one = 1;
      // Writing 1 makes the eventfd readable, which ends a poll() in run() at once.
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
  }

 private:
  // Each datagram read restarts the quiet period, so the drain ends only after
  // kReceiveTimeoutSeconds without one, or on stop.
  void run() {
    using Clock = std::chrono::steady_clock;
    auto quietSince = Clock::now();
    unsigned char buffer[kReplyCapacity];
    while (!stop_) {
      const auto left = std::chrono::seconds(kReceiveTimeoutSeconds) - (Clock::now() - quietSince);
      if (left <= Clock::duration::zero()) break;
      pollfd pfds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // One millisecond is added because the cast rounds down; without it poll could return with a
      // fraction left and spin.
      const int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
      // Without the wake-up descriptor, fall back to short slices so a stop is still seen.
      if (::poll(pfds, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? waitMs : 50) > 0 && (pfds[0].revents & POLLIN) != 0 &&
          ::recv(sock_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        quietSince = Clock::now();
      }
    }
    ::close(sock_);
  }

  int sock_;
  int wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::atomic<unsigned char> SdpTask::staMsgType{0};
std::atomic<bool> SdpTask::m_failed{false};
std::atomic<bool> SdpTask::m_isFinishTls{false};
std::atomic<bool> SdpTask::m_isFinishTolvar{false};
std::atomic<int> SdpTask::tls_port{0};
std::atomic<int> SdpTask::tolvar_port{0};
std::atomic<uint64_t> SdpTask::knock_timestamp{0};
// Made once on the heap and never freed, so the slot is not destroyed with the other statics at
// exit.
SdpTask::DrainSlot& SdpTask::more_process_thread() {
  static DrainSlot* slot = new DrainSlot();
  return *slot;
}
// Length of the last packet built; static, so shared by every task.
uint32_t SdpTask::packetLen = 0;
std::mutex SdpTask::statusMutex;
std::string SdpTask::enterpriseName;

namespace {

// Without the token's descriptor (its eventfd could not be made) the reply's wait looks at the
// token this often.
constexpr int kStopLookMs = 20;

// out must hold the digest's full size: 20 bytes for SHA-1, 32 for SHA-256.
void digest(const EVP_MD* md, const void* data, size_t len, unsigned char* out) {
  unsigned int outLen = 0;
  EVP_Digest(data, len, out, &outLen, md, nullptr);
}

void writeRecord(const Json::Value& content, const char* level, const char* tag) {
  LogSonArray pairs{{"log_content", compactJson(content)}};
  ErrorLogNs::UploadErrorLog::Instance()->write(pairs, level, tag);
}

std::string dottedAddress(in_addr addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

// On failure a line is printed and -1 returned; callers check for a negative value.
int openSocket() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock < 0) consoleLine(stdout, log4cpp::Priority::ERROR, "socket create fail！\r");
  return sock;
}

}  // namespace

SdpTask::SdpTask(std::string ip, unsigned short port) : knockIp(std::move(ip)), knockPort(port) {
  // Low 16 bits of the time at construction; pack() sends it as the nonce of each packet.
  m_seed = static_cast<uint16_t>(time(nullptr) & 0xffff);
  sock_u = openSocket();
}

SdpTask::~SdpTask() {
  stopDrain();
  delete[] sndPack;
  if (sock_u >= 0) ::close(sock_u);
}

// pack() writes msgType into the packet, while knock() hands the static staMsgType to the exchange
// and the reuse callback.
void SdpTask::setMessageType(unsigned char type) {
  msgType = type;
  staMsgType = type;
}

void SdpTask::setEnterpriseName(std::string& name) { enterpriseName = name; }

void SdpTask::setCallback(void (*fn)(unsigned char, std::string, int, int)) {
  // The pointer is wrapped so that a null one makes the callback do nothing.
  m_signal = [fn](unsigned char type, std::string address, int tls, int tolvar) {
    if (fn != nullptr) fn(type, std::move(address), tls, tolvar);
  };
}

void SdpTask::setFinished(bool tls, bool tolvar, bool failed) {
  std::lock_guard<std::mutex> lock(statusMutex);
  m_isFinishTls = tls;
  m_isFinishTolvar = tolvar;
  m_failed = failed;
}

// Type 1 marks both sides finished, type 2 only the controller side, any other type neither; each
// call marks the task failed.
void SdpTask::fail(unsigned char type) {
  std::lock_guard<std::mutex> lock(statusMutex);
  if (type == 1) {
    m_isFinishTls = true;
    m_isFinishTolvar = true;
  } else if (type == 2) {
    m_isFinishTolvar = true;
  }
  m_failed = true;
}

// Taken out under the lock, stopped and joined outside it, so storing a new drain never waits on a
// join.
void SdpTask::stopDrain() {
  std::shared_ptr<Drain> drain;
  {
    DrainSlot& slot = more_process_thread();
    std::lock_guard<std::mutex> lock(slot.mutex);
    drain.swap(slot.drain);
  }
  if (drain) drain->stop();
  drain.reset();  // joins it
}

// Layout: 32 bytes of client id, 2-byte nonce and 8-byte millisecond timestamp both low byte
// first, 4-byte source address as stored, type, body length, body, 6 bytes of the timestamp's
// SHA-1, then the 32-byte MAC; 48 + 6 + 32 gives the 86. A 40-byte body makes a 126-byte packet
// with the MAC at offset 94.
bool SdpTask::pack() {
  const size_t bodyLen = m_msgBody.size();
  // The body length travels in one byte.
  if (bodyLen > 255) return false;
  delete[] sndPack;
  packetLen = static_cast<uint32_t>(bodyLen + 86);
  sndPack = new unsigned char[packetLen];
  unsigned char* p = sndPack;

  const QByteArray uuid = QUuid::createUuid().toString(QUuid::WithBraces).toLatin1();
  memcpy(clientID, uuid.constData(), sizeof clientID);
  nonce = m_seed;
  timeval now{};
  gettimeofday(&now, nullptr);
  m_timestamp = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
  const std::string stampText = std::to_string(m_timestamp);
  unsigned char sha1[20];
  // The code is the SHA-1 of the decimal text of m_timestamp.
  digest(EVP_sha1(), stampText.data(), stampText.size(), sha1);
  memcpy(m_hOtp, sha1, sizeof m_hOtp);

  memcpy(p, clientID, 32);
  for (int i = 0; i < 2; ++i) p[32 + i] = static_cast<unsigned char>(nonce >> (8 * i));
  for (int i = 0; i < 8; ++i) p[34 + i] = static_cast<unsigned char>(m_timestamp >> (8 * i));
  memcpy(p + 42, &m_srcIpaddr, 4);
  p[46] = msgType;
  p[47] = static_cast<unsigned char>(bodyLen);
  memcpy(p + 48, m_msgBody.data(), bodyLen);
  memcpy(p + 48 + bodyLen, m_hOtp, 6);

  // The MAC covers the key text, every packet byte before the MAC (54 + bodyLen) and the suffix.
  std::string keyed(deployment::kKnockKey);
  keyed.append(reinterpret_cast<const char*>(p), 54 + bodyLen);
  keyed.append(deployment::kKnockKeySuffix);
  digest(EVP_sha256(), keyed.data(), keyed.size(), m_hMac);
  memcpy(p + 54 + bodyLen, m_hMac, 32);
  return true;
}

// Blocks until this knock's exchange ends; the callback, and any knock it makes, runs before this
// returns.
void SdpTask::knock() {
  const uint64_t previous = knock_timestamp;
  // With an accepted controller-port reply at second P, a knock at P+59 calls back with the stored
  // ports and sends nothing, while one at P+60 knocks anew; a clock set back makes the unsigned
  // difference huge, so it knocks anew too.
  if (previous != 0) {
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    logger->info("current_time :%u  previous_time :%u", static_cast<unsigned>(now), static_cast<unsigned>(previous));
    const uint64_t elapsed = now - previous;
    if (elapsed <= 59) {
      logger->info("current_time - knock_timestamp = %u < 60 不需要重复敲门", static_cast<unsigned>(elapsed));
      if (m_signal) m_signal(staMsgType, knockIp, tls_port, tolvar_port);
      return;
    }
    logger->info("current_time - knock_timestamp = %u > 60 需要重复敲门", static_cast<unsigned>(elapsed));
  }

  const unsigned char type = staMsgType;
  // A requested stop fails the knock before any packet is built.
  if (cancelRequested()) {
    logger->info("Sdp knock not sent: the work was stopped");
    fail(type);
    return;
  }
  if (!pack()) {
    logger->error("Sdp knock body of %u bytes does not fit the packet", static_cast<unsigned>(m_msgBody.size()));
    fail(type);
    return;
  }
  memset(&m_addr, 0, sizeof m_addr);
  m_addr.sin_family = AF_INET;
  m_addr.sin_addr.s_addr = inet_addr(knockIp.c_str());
  m_addr.sin_port = htons(knockPort);

  Json::Value echo;
  echo["ip"] = knockIp;
  echo["sdpudp_port"] = knockPort;
  writeRecord(echo, "INFO", "SPA_ECHO");

  // At most one drain: the previous knock's ends before this one sends. Each knock has a socket of
  // its own, so a late reply to an earlier knock can never be read as this knock's reply.
  // A socket made now also belongs to the caller's current network namespace.
  stopDrain();
  if (sock_u >= 0) ::close(sock_u);
  sock_u = openSocket();
  // Set on the socket; the exchange's own wait is bounded separately by poll().
  m_timeout.tv_sec = kReceiveTimeoutSeconds;
  m_timeout.tv_usec = 0;
  if (sock_u < 0 || setsockopt(sock_u, SOL_SOCKET, SO_RCVTIMEO, &m_timeout, sizeof m_timeout) != 0) {
    if (sock_u >= 0) ::close(sock_u);
    sock_u = -1;
    consoleLine(stdout, log4cpp::Priority::ERROR, "setsocket error\n");
    fail(type);
    return;
  }

  const int sock = sock_u;
  sock_u = -1;  // this knock's exchange owns it now
  // The thread carries a copy of the callback and the caller's cancel token; if the exchange
  // throws, the guard marks the knock failed. Joining at once keeps knock() synchronous.
  std::thread worker([this, addr = m_addr, sock, type, signal = m_signal, token = threadCancelToken()] {
    CancelScope cancel(token);  // a stop of the caller's work ends the wait for the reply
    runThreadGuarded("Sdp knock", [&] { exchange(addr, sock, type, signal); }, [type] { fail(type); });
  });
  worker.join();
}

// Makes up to kTries tries, each sending the packet three times and waiting kReceiveTimeoutSeconds
// for the knocked address and port. It closes the socket on failure or stop and hands it to a
// drain on success.
void SdpTask::exchange(sockaddr_in addr, int sock, unsigned char type, Signal signal) {
  logger->info("====>>> knock_thread start ");
  const std::string dotted = dottedAddress(addr.sin_addr);
  const uint32_t expectedAddr = addr.sin_addr.s_addr;
  const uint16_t expectedPort = addr.sin_port;
  const uint32_t length = packetLen;
  const unsigned char* packetBytes = sndPack;

  const CancelToken* token = threadCancelToken();
  bool cancelled = false;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    logger->info("====>>> knock try times : %d ", attempt);
    for (int i = 0; i < 3; ++i) {
      ::sendto(sock, packetBytes, length, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    logger->info("====>>> knock send packet");
    logger->info("====>>> knock recv packet ");

    unsigned char buffer[kReplyCapacity];
    ssize_t received = 0;
    bool socketError = false;
    sockaddr_in from{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReceiveTimeoutSeconds);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // poll ignores a negative descriptor, so with no token only the socket is watched.
      pollfd pfds[2] = {{sock, POLLIN, 0}, {token != nullptr ? token->fd() : -1, POLLIN, 0}};
      int waitMs = static_cast<int>(left.count());
      // A token without a descriptor is checked every kStopLookMs instead.
      if (token != nullptr && token->fd() < 0) waitMs = std::min(waitMs, kStopLookMs);
      const int ready = ::poll(pfds, 2, waitMs);
      // An interrupted poll waits again for the time still left.
      if (ready < 0 && errno == EINTR) continue;
      if ((ready > 0 && (pfds[1].revents & POLLIN) != 0) || (token != nullptr && token->raised())) {
        cancelled = true;
        break;
      }
      if (ready < 0) break;
      if (ready == 0) continue;  // the deadline above ends the wait
      memset(buffer, 0, sizeof buffer);
      socklen_t fromLen = sizeof from;
      received = ::recvfrom(sock, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (received < 0) {
        // A would-block read or an ICMP refusal reported on the socket does not end the try.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
          received = 0;
          continue;
        }
        socketError = true;
        break;
      }
      // Only the knocked address and port may answer this knock.
      if (from.sin_family == AF_INET && from.sin_addr.s_addr == expectedAddr && from.sin_port == expectedPort) break;
      logger->warn("Sdp reply from an unexpected sender %s:%u dropped", dottedAddress(from.sin_addr).c_str(), ntohs(from.sin_port));
      // The datagram is dropped and the same deadline keeps running.
      received = 0;
    }

    if (cancelled) {
      logger->info("====>>> knock stopped while waiting for the reply");
      break;
    }
    if (socketError) {
      logger->error("Sdp Udp receive failed: %s", strerror(errno));
      ::close(sock);
      fail(type);
      return;
    }
    // The drain is stored before the callback runs, so a knock made from the callback stops it
    // first.
    if (received > 0) {
      logger->info("====>>> knock recv success");
      {
        DrainSlot& slot = more_process_thread();
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.drain = std::make_shared<Drain>(sock);
      }
      const std::string sender = dottedAddress(from.sin_addr);
      logger->info("====>>> knock recv success start unpack");
      unpack(buffer, static_cast<size_t>(received), sender, type, signal);
      logger->info("====>>> knock recv success unpack end");
      return;
    }

    // No reply this try: a timeout record is uploaded and the next try sends again.
    Json::Value silent;
    silent["ip"] = dotted;
    silent["sdpudp_port"] = ntohs(expectedPort);
    silent["status"] = "timeout";
    writeRecord(silent, "WARN", "SPA_REPLY");
    const std::string line = "Sdp Udp Timeout : recvfrom Ip " + dotted + " | port " + std::to_string(ntohs(expectedPort));
    consoleLine(stdout, log4cpp::Priority::ERROR, line + "\n");
    logger->info("====>>> knock recv timeout ");
  }
  ::close(sock);
  fail(type);
}

// The stated text length is byte 47, so a stated length of 30 with only kHeaderLength + 20 bytes
// received is void.
SdpTask::KnockReply SdpTask::readReply(const unsigned char* buffer, size_t received) {
  KnockReply reply;
  // A reply too short for its header or its stated text, or whose text is not a JSON object with a
  // "code", is void.
  if (received < kHeaderLength) return reply;
  const size_t textLen = buffer[47];
  if (kHeaderLength + textLen > received) return reply;
  reply.text.assign(reinterpret_cast<const char*>(buffer + kHeaderLength), textLen);
  Json::Value json;
  if (reply.text.empty() || !parseJsonText(reply.text, json) || !json.isObject() || !json.isMember("code")) return reply;

  using answer_fields::Read;
  const answer_fields::Field<int> code = answer_fields::intMember(json, "code");  // not a number: 0
  const answer_fields::Field<int> tls = answer_fields::portTextMember(json, "tls_port");
  const answer_fields::Field<int> tolvar = answer_fields::portTextMember(json, "tolvar_port");
  // One field out of int range makes the whole reply OutOfRange, whatever the others hold.
  if (code.outOfRange() || tls.outOfRange() || tolvar.outOfRange()) {
    reply.verdict = KnockReply::OutOfRange;
    return reply;
  }
  reply.code = code.value;
  reply.message = answer_fields::stringMember(json, "message");
  reply.tlsPort = tls.value;
  reply.tolvarPort = tolvar.value;
  reply.verdict = reply.code == 0 ? KnockReply::Accepted : KnockReply::Refused;
  return reply;
}

bool SdpTask::unpack(const unsigned char* buffer, size_t received, const std::string& sender, unsigned char type,
                     const Signal& signal) {
  const KnockReply reply = readReply(buffer, received);
  // A void reply ends the knock as a failure: the worker must not wait for a flag that never comes.
  if (reply.verdict == KnockReply::Void) {
    logger->error("Sdp Receive invalid reply of %u bytes from %s", static_cast<unsigned>(received), sender.c_str());
    fail(type);
    return false;
  }
  logger->debug("%s", reply.text.c_str());
  if (reply.verdict == KnockReply::OutOfRange) {
    logger->error("Sdp Receive reply with a value out of range from %s", sender.c_str());
    fail(type);
    return false;
  }
  if (reply.verdict == KnockReply::Refused) {
    fail(type);
    consoleLinef(stdout, log4cpp::Priority::ERROR, "Sdp Receive Json[code] error\t%s\n", reply.message.c_str());
    return false;
  }

  {
    // Type 1 takes only the TLS port, type 2 only the controller port, type 3 both; an untouched
    // port keeps its earlier value and is still passed to the callback.
    std::lock_guard<std::mutex> lock(statusMutex);
    if (type == 1) {
      tls_port = reply.tlsPort;
      m_isFinishTls = true;
    } else if (type == 2) {
      tolvar_port = reply.tolvarPort;
      m_isFinishTolvar = true;
    } else if (type == 3) {
      tls_port = reply.tlsPort;
      tolvar_port = reply.tolvarPort;
      m_isFinishTls = true;
      m_isFinishTolvar = true;
    }
  }
  // Only an accepted controller-port reply may be reused by a later knock.
  if (type == 2) knock_timestamp = static_cast<uint64_t>(time(nullptr));

  Json::Value replied;
  replied["ip"] = sender;
  replied["sdpudp_port"] = 8000;
  replied["status"] = "replied";
  replied["reply"] = reply.text;
  writeRecord(replied, "INFO", "SPA_REPLY");

  // Runs on the knock thread while knock() waits, with the static ports as just set.
  if (signal) signal(type, sender, tls_port, tolvar_port);
  return true;
}
