// edge-login-driver: the engine's whole connection without the window. A QCoreApplication that
// plays the window's side: posts 1000 with the login fields in the settings, answers the second
// factor on command, posts 1022 or 1016 on command and records every window message.
//
// Line protocol of the local access service, on the channel the test gives it (the engine's own
// lines stay on standard output and error): "READY 0", "RECORD <json>", commands on standard input
// answered "ACK <id>"/"NAK <id> <reason>":
//   {"cmd":"login"}                        posts 1000
//   {"cmd":"code","code":"123456","sms":b} posts 1005 with the code and its flag
//   {"cmd":"stop"} / {"cmd":"abort"}       posts 1022 / 1016
//   {"cmd":"tab","value":N}                the login tab (0 password, 2 SMS)
//   {"cmd":"status"}                       records "status": policy updates done, rules shown
// Events, each with "ms" (monotonic milliseconds): "window" with "type" (and "value" for 1013 and
// 1023); "stop" when a stop is posted; "status".
// Ends when standard input closes, as the program ends: the engine's end, within its bound, then
// a return from main. SIGTERM and SIGINT end it as they end the program.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <json/json.h>

#include "control/connection_loop.h"
#include "control/mainmsg.h"
#include "dataplane/base/config.h"
#include "dataplane/base/password_scrambling.h"
#include "dataplane/routes/acl_rules.h"
#include "support/driver_log.h"
#include "support/line_protocol.h"

namespace {

// Every event carries "ms", the driver's monotonic clock in milliseconds, so that a test can tell
// how long the engine took between two of them.
void recordEvent(const std::string& event, Json::Value extra = Json::Value(Json::objectValue)) {
  extra["ms"] = static_cast<Json::Int64>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  edge_test::line::recordEvent(event, std::move(extra));
}

struct Options {
  std::string dir;
  std::string proto = "udp";
  std::string popIp;
  std::string account = "alice";
  std::string customer = "acme";
  std::string password = "secret";
  std::string tun = "tun_ybex";
  ConnectionTimerPeriods periods;
};
Options opt;

void windowMessage(int type, int len, void* data) {
  Json::Value v;
  v["type"] = type;
  if (len == static_cast<int>(sizeof(int)) && data != nullptr) {
    v["value"] = *static_cast<int*>(data);
    std::free(data);
  }
  recordEvent("window", v);
}

void setText(const char* key, std::string value) { setConfigItem(key, value.data(), 0, 0); }

void setUpSettings() {
  config_path_init(opt.dir.c_str());
  resetConfig();  // the defaults the program writes at its first start (HTTP DNS account among them)
  setText("transport_protocol", opt.proto);
  setText("account", opt.account);
  setText("customer", opt.customer);
  setText("tab2_customer", opt.customer);
  setText("password", get_encrypt_string(opt.password));
  setText("tun_name", opt.tun);
  if (!opt.popIp.empty()) setText("pop_ip", opt.popIp);
}

bool parseArgs(int argc, char** argv) {
  auto text = [](std::string& field) { return [&field](const std::string& v) { field = v; }; };
  auto ms = [](uint64_t& field) { return [&field](const std::string& v) { field = std::stoull(v); }; };
  const bool ok = edge_test::line::parseOptions(
      argc, argv,
      {{"--dir", text(opt.dir)}, {"--proto", text(opt.proto)}, {"--pop-ip", text(opt.popIp)},
       {"--account", text(opt.account)}, {"--customer", text(opt.customer)}, {"--password", text(opt.password)},
       {"--tun", text(opt.tun)}, {"--refresh-first", ms(opt.periods.refreshFirst)},
       {"--refresh-repeat", ms(opt.periods.refreshRepeat)}, {"--policy-first", ms(opt.periods.policyFirst)},
       {"--policy-repeat", ms(opt.periods.policyRepeat)}});
  return ok && !opt.dir.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (!parseArgs(argc, argv)) {
    std::fprintf(stderr,
                 "usage: edge-login-driver --dir DIR [--proto udp|tcp] [--pop-ip IP] [--account A] [--customer C] "
                 "[--password P] [--tun NAME] [--refresh-first MS] [--refresh-repeat MS] [--policy-first MS] "
                 "[--policy-repeat MS]\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  edge_test::logToStandardError("%d{%H:%M:%S.%l} [%t] [%p] %m%n");
  setUpSettings();
  setConnectionTimerPeriods(opt.periods);
  setWindowMessageSink(windowMessage);
  mainmsgInit();
  edge_test::line::emit("READY 0");

  edge_test::line::serveCommands([](const Json::Value& cmd) -> std::optional<std::string> {
    const std::string name = cmd.get("cmd", "").asString();
    if (name == "login") {
      mainmsgSend(MAINMSG_SELECT, 0, nullptr);
    } else if (name == "code") {
      const std::string text = cmd.get("code", "").asString() + (cmd.get("sms", false).asBool() ? "1" : "0");
      mainmsgSend(MAINMSG_SECOND_FACTOR, static_cast<int>(text.size()), const_cast<char*>(text.data()));
    } else if (name == "stop") {
      recordEvent("stop");
      mainmsgSend(MAINMSG_DISCONNECT, 0, nullptr);
    } else if (name == "abort") {
      mainmsgSend(MAINMSG_ABORT, 0, nullptr);
    } else if (name == "tab") {
      currentLoginType = cmd.get("value", 0).asInt();
    } else if (name == "status") {
      Json::Value v;
      v["policy_updates"] = first_acl_update_count();
      std::vector<PacketFilterRule2> rules;
      get_curpacketFilterRuleVector(rules);
      v["rules"] = static_cast<int>(rules.size());
      recordEvent("status", v);
    } else {
      return "unknown command";
    }
    return "";
  });

  // As the program ends: the engine's end (a stop, the connection's end, the message thread's),
  // within its bound, then an ordinary return from main.
  const bool ended = mainmsgShutdown(kEngineShutdownMs);
  recordEvent(ended ? "ended" : "end_timeout");
  setWindowMessageSink(nullptr);
  return ended ? 0 : 1;
}
