// The engine's notifications to the window: connection state, tips, pages and exception records.
#include <cstdlib>

#include <QTimer>
#include <log4cpp/Category.hh>

#include "app/custom_style_manager.h"
#include "app/exception_records.h"
#include "app/login_form.h"
#include "app/login_win.h"
#include "base/log.h"
#include "control/exception_file.h"
#include "control/mainmsg.h"
#include "control/tolvar_interface.h"
#include "dataplane/base/transport_packet.h"
#include "widgets/connecting.h"
#include "widgets/desktop_tip.h"
#include "widgets/verify_code.h"

namespace {

// The tip a failed attempt shows, and the error it records.
struct ErrorPair {
  QString code;
  QString message;
  bool empty() const { return code.isEmpty() && message.isEmpty(); }
};

constexpr int kTipSeconds = 5;

// The errors the window reports: code, message and the whole tip (each looked up as one text).
struct KnownError {
  const char* code;
  const char* message;
  const char* tip;
};

// The messages are translated on their own too: the exception record holds them in the interface
// language.
constexpr KnownError kKnownErrors[] = {
    {"E001", QT_TRANSLATE_NOOP("LoginWin", "Internal Server Error"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E001 Internal Server Error")},
    {"E002", QT_TRANSLATE_NOOP("LoginWin", "Incorrect Username or Password"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E002 Incorrect Username or Password")},
    {"E003", QT_TRANSLATE_NOOP("LoginWin", "Incorrect Verification Code. Please Try Again"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E003 Incorrect Verification Code. Please Try Again")},
    {"E004", QT_TRANSLATE_NOOP("LoginWin", "Internal Server Error"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E004 Internal Server Error")},
    {"E005", QT_TRANSLATE_NOOP("LoginWin", "Internal Server Error"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E005 Internal Server Error")},
    {"E006", QT_TRANSLATE_NOOP("LoginWin", "Internal Server Error"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E006 Internal Server Error")},
    {"E007", QT_TRANSLATE_NOOP("LoginWin", "Internal Server Error"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E007 Internal Server Error")},
    {"E008", QT_TRANSLATE_NOOP("LoginWin", "Internal Server Error"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E008 Internal Server Error")},
    {"E009", QT_TRANSLATE_NOOP("LoginWin", "Not In the Authentication Area"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E009 Not In the Authentication Area")},
    {"E010", QT_TRANSLATE_NOOP("LoginWin", "Account Locked. Please Contact the Administrator"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E010 Account Locked. Please Contact the Administrator")},
    {"E011", QT_TRANSLATE_NOOP("LoginWin", "Account Expired. Please Contact the Administrator"),
     QT_TRANSLATE_NOOP("LoginWin", "Connection Failed! Error Code: E011 Account Expired. Please Contact the Administrator")},
};

// A tunnel start refused for its protocol setting: the failure's code with what the user can do.
constexpr KnownError kUnknownProtocolError = {
    "E007", QT_TRANSLATE_NOOP("LoginWin", "Unknown Transport Protocol. Please Choose UDP or TCP in the Settings"),
    QT_TRANSLATE_NOOP("LoginWin",
                      "Connection Failed! Error Code: E007 Unknown Transport Protocol. Please Choose UDP or TCP in the Settings")};

// A connection ended because its sending keys reached their limit unrenewed (CLOSE_KEY_LIMIT).
constexpr const char* kKeyLimitTip =
    QT_TRANSLATE_NOOP("LoginWin", "Disconnected: the connection's keys could not be renewed in time. Please Reconnect");

const KnownError& knownError(const char* code) {
  for (const KnownError& error : kKnownErrors)
    if (qstrcmp(error.code, code) == 0) return error;
  return kKnownErrors[0];
}

int takeIntPayload(void* payload) {
  const int value = payload ? *static_cast<int*>(payload) : 0;
  std::free(payload);
  return value;
}

}  // namespace

void LoginWin::showMessage(int, const QString& text) { CRDesktopTip::showTip({text}, kTipSeconds); }

void LoginWin::receiveMessage(int msg_type, int, void* msg_param) {
  if (logger) logger->info("window message %d", msg_type);
  if (msg_type == MAINMSG_OTHER_INSTANCE) {
    // A second start handed over to this instance (the start tests look for the line above).
    showNormal();
    return;
  }
  const bool carriesPayload = msg_type == MAINMSG_AUTH_FAILED || msg_type == MAINMSG_STOPPED;
  if (quitting) {
    // The window is going: only the engine's answer to the quit's stop still matters.
    if (msg_type == MAINMSG_STOPPED) stopNotified = true;
    if (carriesPayload) std::free(msg_param);
    return;
  }
  if (msg_type == MAINMSG_STOPPED && awaitingReconnectStop) {
    // The answer to a reconnect's own stop, also one coming after its bound (the login is out then):
    // the user sees no "disconnected" tip of it and the attempt goes on.
    awaitingReconnectStop = false;
    stopNotified = true;
    std::free(msg_param);
    if (stopAnswerWait->isActive()) stoppedForReconnect();
    return;
  }
  ErrorPair error;
  // Reports one of the table's errors: tip, record and the end of the attempt.
  auto tip = [&](const char* code) { showMessage(2, tr(knownError(code).tip)); };
  auto failWith = [&](const KnownError& known) {
    error = {tr(known.code), tr(known.message)};
    showMessage(2, tr(known.tip));
  };
  auto fail = [&](const char* code) { failWith(knownError(code)); };
  auto internalError = [&](const KnownError& known) {
    endAttempt();
    failWith(known);
    connected_status = 0;
  };
  const bool passwordTab = ui->tabWidget->currentIndex() == 0;
  const std::string controllerCode = pop.error_description;

  switch (msg_type) {
    case MAINMSG_NEGOTIATION_ERROR: internalError(knownError("E004")); break;
    case MAINMSG_SELECT_FAILED: internalError(knownError("E001")); break;
    case MAINMSG_REAUTH_ERROR: internalError(knownError("E008")); break;
    case MAINMSG_TUNNEL_ERROR:
      internalError(tunnel_err == TUNNEL_ERR_PROTOCOL ? kUnknownProtocolError : knownError("E007"));
      break;
    case MAINMSG_ABORT: internalError(knownError("E005")); break;
    case MAINMSG_AUTH_OK: return;
    case MAINMSG_CODE_DIALOG_CLOSED:
      // The attempt is over: a watch left running would later throw the user back to the login page.
      endAttempt();
      connected_status = 0;
      break;
    case MAINMSG_CONNECTED:
      checkconnect_timer->stop();
      connected_status = 2;
      emit connect_success();
      break;
    case MAINMSG_STOPPED: {
      stopNotified = true;
      const int reason = takeIntPayload(msg_param);
      if (reason & 1) {
        endAttempt();
        connected_status = 0;
        emit connect_failed();
        if (transport_close_reason == CLOSE_KEY_LIMIT) showMessage(2, tr(kKeyLimitTip));
      } else if (reason & 2) {
        endAttempt();
        chk_connected_timer->stop();
        showMessage(2, tr("Va-Zizidero YBEX disconnected"));
        connected_status = 0;
      }
      break;
    }
    case MAINMSG_AUTH_FAILED: {
      const int value = takeIntPayload(msg_param);
      auto wrongPassword = [&] { fail("E002"); };
      auto wrongCode = [&] { fail("E003"); };
      switch (value) {
        case 1:
          // An ended attempt: the watch and the busy overlay go with it.
          endAttempt();
          if (controllerCode == "E002")
            wrongPassword();
          else
            tip("E006");
          break;
        case 2:
          endAttempt();
          wrongCode();
          break;
        case 3:
          endAttempt();
          if (controllerCode == "E002")
            wrongPassword();
          else if (controllerCode == "E003")
            wrongCode();
          else if (controllerCode == "E009")
            fail("E009");
          else if (controllerCode == "E010")
            fail("E010");
          else if (controllerCode == "E011")
            fail("E011");
          else
            showMessage(2, QString::fromStdString(pop.error));  // the tip shows it as plain text
          break;
        case 5: MFA_flag = 0; break;
        case 403:
          MFA_flag = 1;
          if (passwordTab) {
            auto* dialog = new CVerifyCode(custom_style_manager::custom_name(), this);
            dialog->setGeometry(ui->centralwidget->rect());
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->show();
            if (connecting_widget) dialog->setConnectWidget(connecting_widget);
          }
          break;
        default:
          endAttempt();
          if (passwordTab) tip("E006");
          break;
      }
      if (isReConnecting) {
        isReConnecting = false;
        if (connecting_widget) connecting_widget->show();
      }
      if (connecting_widget && passwordTab) connecting_widget->hide();
      connected_status = 0;
      break;
    }
    default: break;
  }

  connected_button_change();
  if (!error.empty()) {
    if (connecting_widget) connecting_widget->hide();
    appendExceptionRecord(QString::fromStdString(exceptionFilePath()), makeExceptionRecord(error.code, error.message));
  }
}
