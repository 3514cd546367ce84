// Runs one role of the local access service (tests/service/edge_service.py), or a program that
// speaks the same line protocol, as a child process: waits until it listens, steers it with
// commands and reads back the requests it recorded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <map>

#include <json/json.h>

namespace edge_test {

class ServiceProcess {
 public:
  struct Options {
    std::string role;
    std::vector<std::string> args;  // role options (a program's whole command line after its path)
    // Runs this program (a path) with args instead of a python role; host, port and the PKI are
    // then the caller's to pass.
    std::string program;
    std::string host = "127.0.0.1";
    int port = 0;        // 0: any free port
    std::string netns;   // run inside this network namespace when set
    // The child speaks the line protocol on a descriptor of its own (named to it in
    // EDGE_LINE_PROTOCOL_FD), apart from its standard output and error, where other code may write
    // lines without a line end.
    bool ownProtocolChannel = false;
  };

  explicit ServiceProcess(Options options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // False when the role did not report READY in time (its output is then in `output()`).
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // A further listener of a role that has several ("READY 5000 certdl=5001"); 0 when not reported.
  int port(const std::string& name);
  // Sends one command (an "id" is added) and waits for its answer; true on ACK.
  bool command(Json::Value cmd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<Json::Value> records();
  // Waits until at least `count` records arrived; returns them all.
  std::vector<Json::Value> waitForRecords(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string output();
  // Closes the child's input (it ends then) and waits for it; returns its wait status, or -1 when
  // it had to be killed after the timeout.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the child to end by itself (its input stays open); its wait status, or -1 when it
  // had to be killed after the timeout.
  int wait(std::chrono::milliseconds timeout);
  // Sends the child a signal.
  void signal(int sig);

  static std::string programPath(const std::string& name);  // a program built into the tree

  static std::string serviceScript();
  static std::string pkiDir();

 private:
  // Reads one of the child's descriptors: output lines, and (when `protocol`) the protocol's.
  void readLoop(int fd, bool protocol);
  int reap(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int protocolFromChild_ = -1;
  int readersRunning_ = 0;
  int port_ = 0;
  std::map<std::string, int> namedPorts_;
  bool ready_ = false;
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = -1;
  int nextId_ = 1;
  std::vector<Json::Value> records_;
  std::vector<std::string> answers_;
  std::string output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread reader_;
  std::thread protocolReader_;
};

}  // namespace edge_test
