// The error log: one structured record per network step of a login, kept in memory and uploaded to
// the cloud log service in one batch when the user asks for it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <json/json.h>

#include "cloudlog/log_client.h"

class QWidget;
class UploadStatus;

using LogSonArray = std::vector<std::tuple<std::string, std::string>>;

namespace ErrorLogNs {

class UploadErrorLog {
 public:
  static UploadErrorLog* Instance();

  void write(LogSonArray& pairs, const std::string& level, const std::string& logType);
  void setHdrAuthMethod(std::string& value);
  void setHdrCustomer(std::string& value);
  void setHdrAccount(std::string& value);
  void setLoading(QWidget* widget);
  void setStatus(UploadStatus* status);
  // Starts one upload on its own thread unless one is running.
  void upload();
  void clear();

  static bool jsonParse(const std::string& text, Json::Value& value);
  static void uploadTask(UploadErrorLog* self);
  void uploadWorker();
  void windowsVersionTxt(std::string& out);

  // For tests and tools: a copy of the collected records, and a client aimed elsewhere.
  cls::LogGroup snapshot();
  void useLogClient(std::shared_ptr<tencent_log_sdk_cpp_v2::LOGClient> client);
  // Waits for the running upload, if any, to end.
  void waitForUpload();
  bool uploading() const;

  ~UploadErrorLog();

 private:
  UploadErrorLog();

  std::string m_topic;
  std::shared_ptr<tencent_log_sdk_cpp_v2::LOGClient> pLogClient;
  cls::LogGroup loggroup;
  int uploadLater = 0;
  std::string m_authMethod;
  std::string m_customer;
  std::string m_account;
  std::string m_osInfo;
  std::unique_ptr<std::thread> uploadT;
  bool isUploading = false;
  QWidget* loading = nullptr;
  UploadStatus* uploadStatus = nullptr;

  // Guards the group, uploadLater, the header values and the client.
  mutable std::mutex m_mutex;
  static std::mutex intanceMutex;
};

int sysCmd(const std::string& command, std::string& out);
size_t wordIndex(char c, std::string& s);
void systemInfo(std::string& out);
void kernelInfo(std::string& out);
// The pieces of the host description, from the commands' outputs (exposed for tests).
std::string prettyNameFrom(const std::string& osReleaseLine);
std::string kernelTextFrom(const std::string& hostnamectlLine);

}  // namespace ErrorLogNs
