/*
 * Keeps one process-wide collector of login records in a protobuf log group and posts them to the
 * cloud log service on a background thread. write appends records stamped with the header fields
 * and the host description, and drops the oldest records beyond the bound. upload starts
 * uploadTask, which runs uploadWorker on a copy of the group; on success the worker removes only
 * what it sent, then waits, within a bound, for the status card to clear the result. m_mutex
 * guards the group and its counters, and m_resultMutex guards the handshake with the card. The
 * full host description is gathered once, on its own thread, by running shell commands.
 */
#include "access/error_log.h"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <log4cpp/Category.hh>

#include "access/json_reader.h"
#include "base/console_line.h"
#include "base/log.h"
#include "base/thread_entry.h"
#include "edge_deployment.h"

namespace ErrorLogNs {

std::mutex UploadErrorLog::intanceMutex;

namespace {
// The service's request and connect time-outs, in seconds.
constexpr int32_t kLogRequestTimeout = 70;
constexpr int32_t kLogConnectTimeout = 40;

std::shared_ptr<tencent_log_sdk_cpp_v2::LOGClient> makeDeploymentClient() {
  auto client = std::make_shared<tencent_log_sdk_cpp_v2::LOGClient>(
      deployment::kLogEndpoint, deployment::kLogKeyId, deployment::kLogKeySecret, kLogRequestTimeout,
      kLogConnectTimeout, "", "", true);
  client->setCaCertPem(deployment::kLogCaCertPem);
  return client;
}
}  // namespace

UploadErrorLog* UploadErrorLog::Instance() {
  // Holding the mutex makes the null check and the creation one step, so concurrent first calls
  // get a single instance.
  std::lock_guard lock(intanceMutex);
  static UploadErrorLog* instance = nullptr;
  if (!instance) {
    // Never destroyed: an upload thread may still be running when the program exits.
    instance = new UploadErrorLog();
  }
  return instance;
}

UploadErrorLog::UploadErrorLog() : m_topic(deployment::kLogTopic), pLogClient(makeDeploymentClient()) {
  // No command runs here: the first record may be written on a connection's thread.
  struct utsname u {};
  // uname gives a short description at once; describeHostInBackground later replaces it with the
  // full one.
  if (::uname(&u) == 0) m_osInfo = std::string(u.sysname) + " " + u.release;
}

UploadErrorLog::~UploadErrorLog() {
  // A running upload thread is detached so that destruction does not wait on the post. The
  // host-description thread is joined.
  if (uploadT && uploadT->joinable()) uploadT->detach();
  waitForHostDescription();
}

void UploadErrorLog::write(LogSonArray& pairs, const std::string& level, const std::string& logType) {
  std::lock_guard lock(m_mutex);
  if (loggroup.logs_size() >= kMaxPendingRecords) {
    // Uploads keep failing: the newest records tell more than the oldest.
    const int excess = loggroup.logs_size() - kMaxPendingRecords + 1;
    loggroup.mutable_logs()->DeleteSubrange(0, excess);
    if (m_dropped == 0 && logger != nullptr) {
      logger->warn("Error log: %d records wait for an upload; the oldest are dropped", kMaxPendingRecords);
    }
    m_dropped += static_cast<uint64_t>(excess);
  }
  cls::Log* log = loggroup.add_logs();
  auto add = [log](const std::string& key, const std::string& value) {
    cls::Log_Content* content = log->add_contents();
    content->set_key(key);
    content->set_value(value);
  };
  add("log_level", level);
  add("auth_method", m_authMethod);
  add("customer", m_customer);
  add("account", m_account);
  add("os_info", m_osInfo);
  add("log_type", logType);
  for (const auto& [key, value] : pairs) add(key, value);
  // The time is the current second plus an offset that uploadWorker resets to 0, so three writes
  // in the same second get t, t+1 and t+2.
  log->set_time(static_cast<int64_t>(std::time(nullptr)) + uploadLater);
  ++uploadLater;
}

void UploadErrorLog::setHdrAuthMethod(std::string& value) {
  std::lock_guard lock(m_mutex);
  m_authMethod = value;
}

void UploadErrorLog::setHdrCustomer(std::string& value) {
  std::lock_guard lock(m_mutex);
  m_customer = value;
}

void UploadErrorLog::setHdrAccount(std::string& value) {
  std::lock_guard lock(m_mutex);
  m_account = value;
}

uint64_t UploadErrorLog::droppedRecords() const {
  std::lock_guard lock(m_mutex);
  return m_dropped;
}

void UploadErrorLog::upload() {
  std::lock_guard lock(m_mutex);
  // isUploading stays true until uploadTask ends, so a call made while an upload runs does
  // nothing.
  if (isUploading) return;
  isUploading = true;
  // The previous upload has ended (isUploading was clear), so its thread is finished or about to be.
  if (uploadT && uploadT->joinable()) uploadT->join();
  uploadT = std::make_unique<std::thread>(&UploadErrorLog::uploadTask, this);
}

void UploadErrorLog::clear() {
  std::lock_guard lock(m_mutex);
  loggroup.Clear();
}

bool UploadErrorLog::jsonParse(const std::string& text, Json::Value& value) {
  return readJson(text, value);
}

void UploadErrorLog::uploadTask(UploadErrorLog* self) {
  runThreadGuarded("Error log upload", [self] { self->uploadWorker(); }, [] {});
  std::lock_guard lock(self->m_mutex);
  // The flag is cleared only after uploadWorker returns, including its bounded wait for the card,
  // so no new upload starts while a result is still shown.
  self->isUploading = false;
}

void UploadErrorLog::uploadWorker() {
  // Records written while the post is under way go into the next batch.
  cls::LogGroup batch;
  std::shared_ptr<tencent_log_sdk_cpp_v2::LOGClient> client;
  uint64_t droppedBefore = 0;
  {
    std::lock_guard lock(m_mutex);
    // An empty group reports nothingToSend and never emits started. The batch, the client and the
    // drop count are taken together under one lock so the arithmetic after the post matches this
    // copy.
    if (loggroup.ByteSizeLong() < 1) {
      emit uploadSignals.nothingToSend();
      return;
    }
    batch = loggroup;
    client = pLogClient;
    droppedBefore = m_dropped;
  }
  emit uploadSignals.started();

  // The post runs without m_mutex held, so write and useLogClient are not blocked meanwhile.
  tencent_log_sdk_cpp_v2::PostLogStoreLogsResponse response = client->PostLogStoreLogs(m_topic, batch);
  consoleLine(stdout, response.statusCode == 200 ? log4cpp::Priority::INFO : log4cpp::Priority::WARN,
              response.Printf() + "\n");

  {
    std::lock_guard lock(m_mutex);
    if (response.statusCode == 200) {
      // Drop exactly the records that were sent (less those the bound dropped meanwhile); later ones
      // stay for the next upload.
      const uint64_t droppedSince = m_dropped - droppedBefore;
      const int sentLeft = static_cast<int>(
          std::max<int64_t>(0, static_cast<int64_t>(batch.logs_size()) - static_cast<int64_t>(droppedSince)));
      loggroup.mutable_logs()->DeleteSubrange(0, std::min(sentLeft, loggroup.logs_size()));
    }
    // The offset is reset whether or not the post succeeded.
    uploadLater = 0;
  }

  {
    std::lock_guard lock(m_resultMutex);
    // The worker waits only when a card is attached (m_hasStatus). Without a card,
    // m_resultOnScreen is false and the wait returns at once.
    m_resultOnScreen = m_hasStatus;
  }
  emit uploadSignals.finished(response.statusCode);
  waitForResultGone();
}

void UploadErrorLog::waitForResultGone() {
  std::unique_lock lock(m_resultMutex);
  // On time-out the flag is cleared anyway, so a stuck GUI thread holds up the worker for at most
  // kResultShownBoundMs.
  if (!m_resultChanged.wait_for(lock, std::chrono::milliseconds(kResultShownBoundMs),
                                [this] { return !m_resultOnScreen; }))
    logger->warn("Error log: the upload's result was not taken off the screen in time");
  m_resultOnScreen = false;
}

void UploadErrorLog::resultGone(bool popupGone) {
  {
    std::lock_guard lock(m_resultMutex);
    m_resultOnScreen = false;
    // popupGone also clears m_hasStatus, so later uploads no longer wait for a card that no longer
    // exists.
    if (popupGone) m_hasStatus = false;
  }
  m_resultChanged.notify_all();
}

cls::LogGroup UploadErrorLog::snapshot() {
  std::lock_guard lock(m_mutex);
  return loggroup;
}

void UploadErrorLog::useLogClient(std::shared_ptr<tencent_log_sdk_cpp_v2::LOGClient> client) {
  std::lock_guard lock(m_mutex);
  pLogClient = std::move(client);
}

void UploadErrorLog::waitForUpload() {
  std::unique_ptr<std::thread> t;
  {
    std::lock_guard lock(m_mutex);
    if (!uploadT) return;
    // The thread is moved out under the lock and joined outside it, because the worker takes
    // m_mutex itself and would otherwise block on it.
    t = std::move(uploadT);
  }
  if (t->joinable()) t->join();
}

bool UploadErrorLog::uploading() const {
  std::lock_guard lock(m_mutex);
  return isUploading;
}

void UploadErrorLog::windowsVersionTxt(std::string& out) {
  std::lock_guard lock(m_mutex);
  out = m_osInfo;
}

void UploadErrorLog::setHostDescription(const std::string& text) {
  std::lock_guard lock(m_mutex);
  m_osInfo = text;
}

void UploadErrorLog::describeHostInBackground() {
  // A description that comes late is only used by the records written after it.
  std::lock_guard lock(m_mutex);
  // The thread's joinability is the guard. Once waitForHostDescription has moved the thread out, a
  // later call gathers the description again.
  if (hostDescriptionT.joinable()) return;  // gathered once
  hostDescriptionT = std::thread([this] {
    runThreadGuarded("Host description", [this] {
      // setHostDescription takes m_mutex on the new thread, after describeHostInBackground has
      // released it.
      setHostDescription(describeHost());
      // The last start-up line: after it the engine's log is quiet until something happens.
      if (logger != nullptr) logger->info("Error log: the host description is gathered");
    }, [] {});
  });
}

void UploadErrorLog::waitForHostDescription() {
  std::thread t;
  {
    std::lock_guard lock(m_mutex);
    t = std::move(hostDescriptionT);
  }
  if (t.joinable()) t.join();
}

std::string describeHost() {
  std::string name, kernel;
  systemInfo(name);
  kernelInfo(kernel);
  const std::string out = name + " " + kernel;
  consoleLine(stdout, log4cpp::Priority::DEBUG, out + "\n");
  return out;
}

// Returns -1 when the pipe cannot be opened, otherwise pclose's status. The output is appended to
// out in pieces of at most 255 characters.
int sysCmd(const std::string& command, std::string& out) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    consoleLine(stderr, log4cpp::Priority::ERROR, "Error executing command.\n");
    return -1;
  }
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) out += line;
  return ::pclose(pipe);
}

size_t wordIndex(char c, std::string& s) { return s.find(c); }

// For example, PRETTY_NAME="Some OS" followed by a newline gives Some OS. A line with no quote
// gives the empty string.
std::string prettyNameFrom(const std::string& osReleaseLine) {
  size_t quote = osReleaseLine.find('"');
  if (quote == std::string::npos) return "";
  std::string value = osReleaseLine.substr(quote + 1);
  // Drop the closing quote and the line end, whichever of them are there.
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  if (!value.empty() && value.back() == '"') value.pop_back();
  return value;
}

// For example, "Kernel: abc" followed by a newline gives abc. Only one leading space is removed.
std::string kernelTextFrom(const std::string& hostnamectlLine) {
  size_t colon = hostnamectlLine.find(':');
  if (colon == std::string::npos) return "";
  std::string value = hostnamectlLine.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.erase(0, 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

void systemInfo(std::string& out) {
  std::string line;
  sysCmd("cat /etc/os-release | grep PRETTY_NAME", line);
  out = prettyNameFrom(line);
  consoleLine(stdout, log4cpp::Priority::DEBUG, out + "\n");
}

void kernelInfo(std::string& out) {
  std::string line;
  // The host-control service answers over D-Bus, which may hang: two seconds at most.
  sysCmd("timeout 2 hostnamectl 2>/dev/null | grep -I Kernel", line);
  out = kernelTextFrom(line);
  // An empty out also covers a failed or timed-out command, since every such case yields no Kernel
  // line.
  if (out.empty()) {
    // No host-control service (a container, no systemd): the kernel tells the same itself.
    struct utsname u{};
    if (::uname(&u) == 0) out = std::string(u.sysname) + " " + u.release;
  }
  consoleLine(stdout, log4cpp::Priority::DEBUG, out + "\n");
}

}  // namespace ErrorLogNs
