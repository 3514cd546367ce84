// The local access service's line protocol for test programs written in C++: "READY <port>",
// "RECORD <json>", one JSON command a line on standard input answered "ACK <id>" or
// "NAK <id> <reason>"; plus the "--name value" options both programs take.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <json/json.h>

namespace edge_test::line {

inline std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

// Where the protocol's lines go: the descriptor the test named in EDGE_LINE_PROTOCOL_FD when it
// gave the protocol a channel of its own, else standard output.
inline std::FILE* channel() {
  static std::FILE* out = [] {
    const char* fd = std::getenv("EDGE_LINE_PROTOCOL_FD");
    std::FILE* own = fd != nullptr ? ::fdopen(std::atoi(fd), "w") : nullptr;
    return own != nullptr ? own : stdout;
  }();
  return out;
}

inline void emit(const std::string& text) {
  std::lock_guard lock(outputMutex());
  std::FILE* out = channel();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

inline void record(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  emit("RECORD " + Json::writeString(w, v));
}

inline void recordEvent(const std::string& event, Json::Value extra = Json::Value(Json::objectValue)) {
  extra["event"] = event;
  record(extra);
}

// reason empty: ACK.
inline void answer(const Json::Value& cmd, const std::string& reason) {
  const std::string id = cmd.get("id", "-").asString();
  emit(reason.empty() ? "ACK " + id : "NAK " + id + " " + reason);
}

// The next line of standard input (without its line end); false once the input has closed. Waits
// in poll(): the thread sanitizer runs a signal's handler only when the thread waits in a call it
// knows to block (poll does, a read does not), so a SIGTERM reaches the program waiting here.
inline bool readLine(std::string& text) {
  static std::string buffered;
  for (;;) {
    const size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      text = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return true;
    }
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    char chunk[4096];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (buffered.empty()) return false;
      text.swap(buffered);
      buffered.clear();
      return true;
    }
    buffered.append(chunk, static_cast<size_t>(n));
  }
}

// Reads commands until standard input closes. handle answers with a NAK reason, "" for ACK, or
// nothing when the answer comes later (from another thread).
inline void serveCommands(const std::function<std::optional<std::string>(const Json::Value&)>& handle) {
  std::string text;
  while (readLine(text)) {
    if (text.empty()) continue;
    Json::Value cmd;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!r->parse(text.data(), text.data() + text.size(), &cmd, &errs) || !cmd.isObject()) {
      emit("NAK - not json");
      continue;
    }
    std::optional<std::string> reason = handle(cmd);
    if (reason) answer(cmd, *reason);
  }
}

// "--name value" options and "--name" flags; false (with a line on standard error) on anything else.
using ValueOptions = std::map<std::string, std::function<void(const std::string&)>>;
using FlagOptions = std::map<std::string, std::function<void()>>;
inline bool parseOptions(int argc, char** argv, const ValueOptions& values, const FlagOptions& flags = {}) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (auto f = flags.find(name); f != flags.end()) {
      f->second();
    } else if (auto v = values.find(name); v != values.end() && i + 1 < argc) {
      try {
        v->second(argv[++i]);
      } catch (const std::exception&) {
        std::fprintf(stderr, "bad value for %s\n", name.c_str());
        return false;
      }
    } else {
      std::fprintf(stderr, "unknown or incomplete option %s\n", name.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace edge_test::line
