/*
 * Starts the child, either a python role or a given program, optionally through "ip netns exec",
 * with pipes for its input and output. One or two reader threads parse its lines into shared state
 * under mutex_ and wake waiters through changed_. waitReady, command and waitForRecords block on
 * that condition variable, while finish, wait and the destructor reap the child and join the
 * readers. Protocol lines are READY, RECORD, ACK and NAK, and every whole line also lands in
 * output_.
 */
#include "support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "edge_deployment.h"

namespace edge_test {

std::string ServiceProcess::serviceScript() { return std::string(EDGE_SOURCE_DIR) + "/tests/service/edge_service.py"; }

std::string ServiceProcess::pkiDir() { return deployment::kPkiDir; }

ServiceProcess::ServiceProcess(Options options) {
  std::vector<std::string> argv;
  // "ip netns exec NAME" comes first, so the role or program that follows runs inside that
  // namespace.
  if (!options.netns.empty()) argv = {"ip", "netns", "exec", options.netns};
  if (!options.program.empty()) {
    argv.push_back(options.program);
  } else {
    argv.insert(argv.end(), {"python3", "-u", serviceScript(), options.role, "--host", options.host, "--port",
                             std::to_string(options.port), "--pki", pkiDir()});
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  // protocol stays at -1 unless a channel of its own is asked for; O_CLOEXEC keeps these ends out
  // of other programs, and dup2 clears the flag on the copies the child keeps.
  int in[2], out[2], protocol[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.ownProtocolChannel && ::pipe2(protocol, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, standard output and standard error share one pipe, so output_ holds both streams
  // interleaved.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (options.ownProtocolChannel) {
      constexpr int kProtocolFd = 3;
      ::dup2(protocol[1], kProtocolFd);
      ::setenv("EDGE_LINE_PROTOCOL_FD", std::to_string(kProtocolFd).c_str(), 1);
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends were closed just above because a reader only sees end of file once no writer
  // end stays open in this process.
  toChild_ = in[1];
  fromChild_ = out[0];
  // readersRunning_ counts the reader threads; the last one to stop sets exited_.
  readersRunning_ = 1;
  if (options.ownProtocolChannel) {
    ::close(protocol[1]);
    protocolFromChild_ = protocol[0];
    readersRunning_ = 2;
    protocolReader_ = std::thread([this] { readLoop(protocolFromChild_, true); });
  }
  // Without a channel of its own, the output pipe carries the protocol; with one, the output is
  // only collected.
  reader_ = std::thread([this, ownChannel = options.ownProtocolChannel] { readLoop(fromChild_, !ownChannel); });
}

std::string ServiceProcess::programPath(const std::string& name) { return std::string(EDGE_BINARY_DIR) + "/bin/" + name; }

// Closing the input tells the role to end; a call after reaping returns the stored status.
int ServiceProcess::finish(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  if (toChild_ >= 0) ::close(toChild_);
  toChild_ = -1;
  return reap(timeout);
}

int ServiceProcess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  return reap(timeout);
}

void ServiceProcess::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

// Polls waitpid every 20 ms until the deadline, so the 30 s default of finish gives about 1500
// tries. On timeout the child is killed, reaped with a blocking wait, and -1 is returned instead
// of its status; the readers are joined only after reaping.
int ServiceProcess::reap(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      if (reader_.joinable()) reader_.join();
      if (protocolReader_.joinable()) protocolReader_.join();
      return status_;
    }
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
  status_ = -1;
  if (reader_.joinable()) reader_.join();
  if (protocolReader_.joinable()) protocolReader_.join();
  return -1;
}

// Gives the child about one second (50 tries of 20 ms) to end after its input closes before
// killing it, and joins the readers before their descriptors are closed.
ServiceProcess::~ServiceProcess() {
  if (toChild_ >= 0) ::close(toChild_);  // the role ends when its input closes
  bool gone = reaped_;
  for (int i = 0; i < 50 && !gone; ++i) {
    int status = 0;
    gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!gone) ::usleep(20000);
  }
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (protocolReader_.joinable()) protocolReader_.join();
  ::close(fromChild_);
  if (protocolFromChild_ >= 0) ::close(protocolFromChild_);
}

// Splits the stream at line ends and keeps an unfinished line in buffer until its end arrives; a
// trailing piece without a line end at end of file is dropped.
void ServiceProcess::readLoop(int fd, bool protocol) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      std::lock_guard lock(mutex_);
      output_ += line + "\n";
      if (!protocol) {
        changed_.notify_all();
        continue;
      }
      // "READY 5000 certdl=5001" sets port_ to 5000 and namedPorts_["certdl"] to 5001; later words
      // without '=' are ignored.
      if (line.rfind("READY ", 0) == 0) {
        std::istringstream words(line.substr(6));
        words >> port_;
        for (std::string word; words >> word;) {
          auto eq = word.find('=');
          if (eq != std::string::npos) namedPorts_[word.substr(0, eq)] = std::atoi(word.c_str() + eq + 1);
        }
        ready_ = true;
      } else if (line.rfind("RECORD ", 0) == 0) {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errs;
        std::string text = line.substr(7);
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        // A RECORD whose JSON does not parse is dropped without notice.
        if (r->parse(text.data(), text.data() + text.size(), &v, &errs)) records_.push_back(v);
      } else if (line.rfind("ACK ", 0) == 0 || line.rfind("NAK ", 0) == 0) {
        answers_.push_back(line);
      }
      changed_.notify_all();
    }
  }
  // Reached on end of file or a read error.
  std::lock_guard lock(mutex_);
  // The child has gone once every descriptor it had from us is closed.
  if (--readersRunning_ == 0) exited_ = true;
  changed_.notify_all();
}

bool ServiceProcess::waitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // False both on timeout and when the child exited without reporting READY.
  return changed_.wait_for(lock, timeout, [this] { return ready_ || exited_; }) && ready_;
}

bool ServiceProcess::command(Json::Value cmd, std::chrono::milliseconds timeout) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // Ids count up from 1 under the mutex, so concurrent callers get distinct ones.
    id = std::to_string(nextId_++);
  }
  cmd["id"] = id;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  std::string line = Json::writeString(w, cmd) + "\n";
  // A failed or short write, for instance to a child that has already gone, returns false without
  // waiting.
  if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  std::unique_lock lock(mutex_);
  bool acked = false;
  // Matches by id: "ACK 3" gives true, while "NAK 3" or "NAK 3 reason" ends the wait with false.
  // The child's exit also ends the wait. Answers are never removed, so each wake-up scans all
  // earlier ones.
  changed_.wait_for(lock, timeout, [&] {
    for (auto& a : answers_) {
      if (a == "ACK " + id) return acked = true;
      if (a.rfind("NAK " + id + " ", 0) == 0 || a == "NAK " + id) return true;
    }
    return exited_;
  });
  return acked;
}

int ServiceProcess::port(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = namedPorts_.find(name);
  return it == namedPorts_.end() ? 0 : it->second;
}

std::vector<Json::Value> ServiceProcess::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Json::Value> ServiceProcess::waitForRecords(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns whatever has arrived, even fewer than count after a timeout or exit.
  changed_.wait_for(lock, timeout, [&] { return records_.size() >= count || exited_; });
  return records_;
}

std::string ServiceProcess::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace edge_test
