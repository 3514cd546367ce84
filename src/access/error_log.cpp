#include "access/error_log.h"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include <QMetaObject>
#include <QWidget>

#include "edge_deployment.h"
#include "widgets/upload_status.h"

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
  std::lock_guard lock(intanceMutex);
  static UploadErrorLog* instance = nullptr;
  if (!instance) {
    // Never destroyed: an upload thread may still be running when the program exits.
    instance = new UploadErrorLog();
  }
  return instance;
}

UploadErrorLog::UploadErrorLog() : m_topic(deployment::kLogTopic), pLogClient(makeDeploymentClient()) {
  windowsVersionTxt(m_osInfo);
}

UploadErrorLog::~UploadErrorLog() {
  if (uploadT && uploadT->joinable()) uploadT->detach();
}

void UploadErrorLog::write(LogSonArray& pairs, const std::string& level, const std::string& logType) {
  std::lock_guard lock(m_mutex);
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

void UploadErrorLog::setLoading(QWidget* widget) {
  std::lock_guard lock(m_mutex);
  loading = widget;
}

void UploadErrorLog::setStatus(UploadStatus* status) {
  {
    std::lock_guard lock(m_mutex);
    uploadStatus = status;
  }
  if (status) status->hide();
}

void UploadErrorLog::upload() {
  std::lock_guard lock(m_mutex);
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
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

void UploadErrorLog::uploadTask(UploadErrorLog* self) {
  self->uploadWorker();
  std::lock_guard lock(self->m_mutex);
  self->isUploading = false;
}

void UploadErrorLog::uploadWorker() {
  // Records written while the post is under way go into the next batch.
  cls::LogGroup batch;
  std::shared_ptr<tencent_log_sdk_cpp_v2::LOGClient> client;
  QWidget* busy = nullptr;
  UploadStatus* popup = nullptr;
  {
    std::lock_guard lock(m_mutex);
    if (loggroup.ByteSizeLong() < 1) return;
    batch = loggroup;
    client = pLogClient;
    busy = loading;
    popup = uploadStatus;
  }
  if (busy) QMetaObject::invokeMethod(busy, "show", Qt::QueuedConnection);

  tencent_log_sdk_cpp_v2::PostLogStoreLogsResponse response = client->PostLogStoreLogs(m_topic, batch);
  std::cout << response.Printf() << std::endl;

  {
    std::lock_guard lock(m_mutex);
    if (response.statusCode == 200) {
      // Drop exactly the records that were sent; later ones stay for the next upload.
      cls::LogGroup rest;
      for (int i = batch.logs_size(); i < loggroup.logs_size(); ++i) *rest.add_logs() = loggroup.logs(i);
      loggroup.Swap(&rest);
    }
    uploadLater = 0;
  }

  if (busy) QMetaObject::invokeMethod(busy, "hide", Qt::QueuedConnection);
  if (popup) popup->Show(response.statusCode);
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
    t = std::move(uploadT);
  }
  if (t->joinable()) t->join();
}

bool UploadErrorLog::uploading() const {
  std::lock_guard lock(m_mutex);
  return isUploading;
}

void UploadErrorLog::windowsVersionTxt(std::string& out) {
  std::string name, kernel;
  systemInfo(name);
  kernelInfo(kernel);
  out = name + " " + kernel;
  std::cout << out << std::endl;
}

int sysCmd(const std::string& command, std::string& out) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    std::cerr << "Error executing command." << std::endl;
    return -1;
  }
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) out += line;
  return ::pclose(pipe);
}

size_t wordIndex(char c, std::string& s) { return s.find(c); }

std::string prettyNameFrom(const std::string& osReleaseLine) {
  size_t quote = osReleaseLine.find('"');
  if (quote == std::string::npos) return "";
  std::string value = osReleaseLine.substr(quote + 1);
  // Drop the closing quote and the line end, whichever of them are there.
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  if (!value.empty() && value.back() == '"') value.pop_back();
  return value;
}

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
  std::cout << out << std::endl;
}

void kernelInfo(std::string& out) {
  std::string line;
  sysCmd("hostnamectl 2>/dev/null | grep -I Kernel", line);
  out = kernelTextFrom(line);
  if (out.empty()) {
    // No host-control service (a container, no systemd): the kernel tells the same itself.
    struct utsname u{};
    if (::uname(&u) == 0) out = std::string(u.sysname) + " " + u.release;
  }
  std::cout << out << std::endl;
}

}  // namespace ErrorLogNs
