// The error log: one structured record per network step of a login, kept in memory and uploaded to
// the cloud log service in one batch when the user asks for it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <json/json.h>

#include <QObject>

#include "cloudlog/log_client.h"

using LogSonArray = std::vector<std::tuple<std::string, std::string>>;

class QWidget;
class UploadStatus;

namespace ErrorLogNs {

// How the uploads go, for whoever shows it. Emitted on the upload's thread: a widget connected to
// these gets them queued to its own thread, and its connection ends when it is deleted, so an
// upload never reaches a widget that is gone.
class UploadSignals : public QObject {
  Q_OBJECT

 signals:
  void started();
  // The service's status code: 200 when it took the records; 0 when no answer came.
  void finished(int statusCode);
  // An upload was asked for while no record waits: nothing was sent.
  void nothingToSend();
};

class UploadErrorLog {
 public:
  static UploadErrorLog* Instance();

  void write(LogSonArray& pairs, const std::string& level, const std::string& logType);
  void setHdrAuthMethod(std::string& value);
  void setHdrCustomer(std::string& value);
  void setHdrAccount(std::string& value);
  // Lives as long as the program.
  UploadSignals* uploadEvents() { return &uploadSignals; }
  // The busy indicator shown while an upload runs (the window's connecting overlay). Not owned: it
  // is forgotten when deleted or replaced (null forgets it). GUI thread.
  void setLoading(QWidget* widget);
  // The card that shows each upload while it runs and its result for a few seconds after it, and
  // says so when there is nothing to send; hidden at once. Not owned: forgotten when deleted or
  // replaced (null forgets it). An upload counts as running until the card has taken its result off
  // the screen, so no second upload starts under it. GUI thread.
  void setStatus(UploadStatus* popup);
  // How long an upload waits, at most, for the card to take its result off the screen: a GUI thread
  // that does not (busy, or not running its loop) holds it up no longer.
  static constexpr int kResultShownBoundMs = 10000;
  // Starts one upload on its own thread unless one is running.
  void upload();
  void clear();

  static bool jsonParse(const std::string& text, Json::Value& value);
  static void uploadTask(UploadErrorLog* self);
  void uploadWorker();
  // The host description ("os_info"): the kernel's own name and release until the full description,
  // gathered once at start-up off the connection path, replaces it.
  void windowsVersionTxt(std::string& out);
  void setHostDescription(const std::string& text);
  // Gathers the full description on a thread of its own (the host-control service may be slow to
  // answer) and puts it in place when it is there.
  void describeHostInBackground();
  // Waits for that thread (its commands are bounded), so that it does not outlive main.
  void waitForHostDescription();

  // At most this many records wait for an upload; beyond it the oldest are dropped and counted.
  static constexpr int kMaxPendingRecords = 2000;
  uint64_t droppedRecords() const;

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
  std::thread hostDescriptionT;
  bool isUploading = false;
  uint64_t m_dropped = 0;
  UploadSignals uploadSignals;

  // After an upload's result went to the popup: wait (bounded) until the popup says it is gone.
  void waitForResultGone();
  // The popup's result is off the screen; `popupGone` when the popup itself is gone too.
  void resultGone(bool popupGone);
  // The widgets' links to the upload's signals, undone when replaced.
  QMetaObject::Connection m_loadingShow, m_loadingHide;
  QMetaObject::Connection m_statusRunning, m_statusNothing, m_statusShow, m_statusHidden, m_statusDestroyed;
  std::mutex m_resultMutex;  // guards the two below
  std::condition_variable m_resultChanged;
  bool m_hasStatus = false;
  bool m_resultOnScreen = false;

  // Guards the group, uploadLater, the header values and the client.
  mutable std::mutex m_mutex;
  static std::mutex intanceMutex;
};

// The host description from the commands, each bounded in time: "<pretty name> <kernel>".
std::string describeHost();
int sysCmd(const std::string& command, std::string& out);
size_t wordIndex(char c, std::string& s);
void systemInfo(std::string& out);
void kernelInfo(std::string& out);
// The pieces of the host description, from the commands' outputs (exposed for tests).
std::string prettyNameFrom(const std::string& osReleaseLine);
std::string kernelTextFrom(const std::string& hostnamectlLine);

}  // namespace ErrorLogNs
