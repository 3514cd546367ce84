// The single-packet knock: opens an access point for this client with one UDP packet and learns the
// ports it opened (the TLS port of the certificate download, the controller port), or answers a
// repeated controller-port knock from memory.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class SdpTask {
 public:
  using Signal = std::function<void(unsigned char, std::string, int, int)>;

  SdpTask(std::string knockIp, unsigned short knockPort);
  ~SdpTask();
  SdpTask(const SdpTask&) = delete;
  SdpTask& operator=(const SdpTask&) = delete;

  void setKnockIpAddr(const std::string& ip) { knockIp = ip; }
  void setKnockPort(const unsigned short& port) { knockPort = port; }
  void setSrcIpaddr(unsigned int& addr) { m_srcIpaddr = addr; }  // network byte order
  void setMessageInfo(std::string& body) { m_msgBody = body; }
  void setMessageType(unsigned char type);
  void setEnterpriseName(std::string& name);
  void setCallback(void (*fn)(unsigned char, std::string, int, int));
  void setCurrentKnockTimestamp(unsigned long seconds) { knock_timestamp = seconds; }
  void setTimeout(int /*milliseconds*/) {}  // the receive time-out is always 5 seconds

  // One knock, synchronous: returns when the reply has been handled (callback included) or the knock
  // has failed.
  void knock();

  static void setFinished(bool tls, bool tolvar, bool failed);
  // Ends the reply drain of the last answered knock, if one still runs (the program's end).
  static void endDrain() { stopDrain(); }
  static bool isFinished() { return m_isFinishTls && m_isFinishTolvar; }
  static bool appearError() { return m_failed; }
  static int tlsPort() { return tls_port; }
  static int tolvarPort() { return tolvar_port; }
  static uint64_t knockTimestamp() { return knock_timestamp; }

  // Builds the next packet into sndPack (exposed for tests); false when the body is too long.
  bool pack();
  const unsigned char* packet() const { return sndPack; }
  static uint32_t packetLength() { return packetLen; }

  // A knock reply as read from one datagram (exposed for tests and the fuzzer).
  struct KnockReply {
    enum Verdict { Void, OutOfRange, Refused, Accepted };
    Verdict verdict = Void;
    int code = 0;
    std::string message;
    int tlsPort = 0;
    int tolvarPort = 0;
    std::string text;  // the reply's JSON text
  };
  static KnockReply readReply(const unsigned char* buffer, size_t received);

  static constexpr int kReceiveTimeoutSeconds = 5;
  static constexpr int kTries = 3;
  static constexpr size_t kReplyCapacity = 512;
  static constexpr size_t kHeaderLength = 48;

 private:
  class Drain;

  void exchange(sockaddr_in addr, int sock, unsigned char type, Signal signal);
  // Parses an accepted datagram; true when the callback was called.
  bool unpack(const unsigned char* buffer, size_t received, const std::string& sender, unsigned char type,
              const Signal& signal);
  // A knock that ended without an accepted reply.
  static void fail(unsigned char type);
  static void stopDrain();

  char clientID[32] = {};
  uint16_t nonce = 0;
  uint64_t m_timestamp = 0;
  uint32_t m_srcIpaddr = 0;
  unsigned char msgType = 0;
  std::string m_msgBody;
  unsigned char m_hOtp[6] = {};
  unsigned char m_hMac[32] = {};
  timeval m_timeout{};
  unsigned char* sndPack = nullptr;
  uint16_t m_seed = 0;
  int sock_u = -1;  // fresh socket for the next knock; an answered knock's socket goes to its drain
  sockaddr_in m_addr{};
  std::string knockIp;
  unsigned short knockPort = 0;
  Signal m_signal;

  static std::atomic<unsigned char> staMsgType;
  static std::atomic<bool> m_failed;
  static std::atomic<bool> m_isFinishTls;
  static std::atomic<bool> m_isFinishTolvar;
  static std::atomic<int> tls_port;
  static std::atomic<int> tolvar_port;
  static std::atomic<uint64_t> knock_timestamp;
  struct DrainSlot {
    std::mutex mutex;
    std::shared_ptr<Drain> drain;
  };
  // The drain of the last answered knock (at most one). Never destroyed, so a task that lives in
  // another unit's static storage can still stop it at exit.
  static DrainSlot& more_process_thread();
  static uint32_t packetLen;
  static std::mutex statusMutex;
  static std::string enterpriseName;
};
