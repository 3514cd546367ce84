// The three update dialogs: the offer's signal, closing, the progress card's arithmetic, and
// pictures of each dialog in the three languages under <build>/screens/ for a reviewer.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTranslator>

#include "gui_test_support.h"
#include "update/update_failure_texts.h"
#include "widgets/desktop_tip.h"
#include "widgets/no_update.h"
#include "widgets/update_progress.h"
#include "widgets/update_tip.h"

// The suites' names begin with "update" so that `ctest -R update` selects them.
namespace {

// EDGE_SCREENS_DIR, when set and not empty, replaces the default folder next to the build
// directory.
QString screensDir() {
  const QByteArray chosen = qgetenv("EDGE_SCREENS_DIR");
  return chosen.isEmpty() ? QStringLiteral(EDGE_BINARY_DIR "/../screens") : QString::fromLocal8Bit(chosen);
}

// A stand-in for the main window's client area that the dialogs are laid over.
struct Host {
  // A 360 by 620 window, shown before any dialog opens, so each dialog is drawn over a painted
  // background.
  Host() {
    window.resize(360, 620);
    // A palette, not a style sheet: a sheet here would reach into the dialogs' own widgets.
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(246, 244, 250));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.show();
  }
  // The dialog is a child of the window, covers all of it and deletes itself on close. Events are
  // processed once so it is laid out before the caller checks it. The window owns the returned
  // pointer; tests that close the dialog hold it in a QPointer.
  template <class Dialog>
  Dialog* open() {
    auto* dialog = new Dialog(&window);
    dialog->setGeometry(window.rect());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    QCoreApplication::processEvents();
    return dialog;
  }
  QWidget window;
};

// The text of the percent label found by its object name; it is "0%" on a new dialog and empty
// once installing.
QString percentText(CUpdateProgress* dialog) {
  return dialog->findChild<QLabel*>("label_s_progressbar")->text();
}
// The bar's value found by its object name; its own format is empty, so the label carries all the
// text.
int barValue(CUpdateProgress* dialog) {
  return dialog->findChild<QProgressBar*>("progressBar_update")->value();
}

// The expected steps show the rules. With no total (0 or -1) and nothing received, nothing
// changes. An unknown total shows the bytes in base 1024 with one decimal: 5000 / 1024 = 4.88,
// shown "4.9 kB"; 3500000 / 1048576 = 3.34, shown "3.3 MB". The bar keeps its last value
// meanwhile. A known total truncates: 999 / 1000 gives 99. Six billion bytes, past 32 bits, still
// give 100.
TEST(updateDialogs, ProgressFollowsKnownTotalsOnly) {
  Host host;
  QPointer<CUpdateProgress> dialog = host.open<CUpdateProgress>();
  EXPECT_EQ(percentText(dialog), "0%");
  EXPECT_TRUE(dialog->findChild<QProgressBar*>("progressBar_update")->format().isEmpty());
  const struct {
    qint64 received, total;
    int bar;
    const char* text;
  } steps[] = {
      {0, 0, 0, "0%"},              // nothing known yet: unchanged
      {0, -1, 0, "0%"},
      {5000, -1, 0, "4.9 kB"},      // unknown length: what arrived
      {42, 100, 42, "42%"},
      {999, 1000, 99, "99%"},       // truncated, never rounded up
      {3500000, -1, 99, "3.3 MB"},
      {6000000000, 6000000000, 100, "100%"},  // beyond 32 bits
  };
  for (const auto& step : steps) {
    dialog->onDownloadProgress(step.received, step.total);
    EXPECT_EQ(barValue(dialog), step.bar) << step.received << "/" << step.total;
    EXPECT_EQ(percentText(dialog), step.text) << step.received << "/" << step.total;
  }
  // An empty version is shown as "-.-.-".
  QString empty;
  dialog->set_update_version(empty);
  EXPECT_EQ(dialog->updateVersion(), "-.-.-");

  // Once the package is being installed, the card says so and later counters change nothing.
  dialog->showInstalling();
  EXPECT_EQ(dialog->findChild<QLabel*>("label_new_version")->text(),
            "      Installing the new version of YBEX. The program closes once it is installed……");
  EXPECT_EQ(barValue(dialog), 100);
  EXPECT_EQ(percentText(dialog), "");
  dialog->onDownloadProgress(1, 100);
  EXPECT_EQ(barValue(dialog), 100);
  EXPECT_EQ(percentText(dialog), "");
}

// The update button sends do_update once and closes its dialog, the close button closes without
// sending it, and the notice's OK button closes the notice. Each close is a deferred delete,
// checked after flushDeletes.
TEST(updateDialogs, OfferEmitsOnceAndCloses) {
  Host host;
  QPointer<CUpdateTip> tip = host.open<CUpdateTip>();
  QSignalSpy update(tip.data(), &CUpdateTip::do_update);
  QTest::mouseClick(tip->findChild<QPushButton*>("pushButton_update"), Qt::LeftButton);
  EXPECT_EQ(update.count(), 1);
  gui_test::flushDeletes();
  EXPECT_TRUE(tip.isNull());

  QPointer<CUpdateTip> closed = host.open<CUpdateTip>();
  QSignalSpy none(closed.data(), &CUpdateTip::do_update);
  QTest::mouseClick(closed->findChild<QToolButton*>("toolButton_close_p8"), Qt::LeftButton);
  EXPECT_EQ(none.count(), 0);
  gui_test::flushDeletes();
  EXPECT_TRUE(closed.isNull());

  QPointer<CNoUpdate> notice = host.open<CNoUpdate>();
  QTest::mouseClick(notice->findChild<QPushButton*>("pushButton_update_tip"), Qt::LeftButton);
  gui_test::flushDeletes();
  EXPECT_TRUE(notice.isNull());
}

// The texts each dialog and tip must show in one language, compared with what the code produces
// once that translation is installed.
struct Language {
  const char* name;
  const char* qm;  // null: the English source texts
  const char* okText;
  const char* installingText;
  const char* stalledTip;
  const char* overdueTip;
  const char* notMadeText;
  const char* exitWaitingText;  // with 42 seconds left
  const char* leftInPartFirstLine;
  const char* failureTip;
  const char* checkingText;
  const char* installedText;  // the card's, after its indent, and the tip's
  const char* noSpaceTip;
  const char* addressRefusedTip;
  const char* wrongPackageTip;
  const char* uncontainedTip;
};
// The three languages the screens are made in; each name becomes the test's name and the suffix of
// its picture files.
const Language kLanguages[] = {
    {"en", nullptr, "OK",
     "      Installing the new version of YBEX. The program closes once it is installed……",
     "The download stopped: nothing arrived for 30 seconds. Please try again later.",
     "The download took too long and was stopped. Please try again later.",
     "The check for updates could not be made. Please try again later.",
     "      The program exits once the installation has ended, in 42 s at most……",
     "Update incomplete: edge-client is half-installed. Repair it with:",
     "Update failed, please try again later.", "Checking for updates……",
     "The new version of YBEX is installed. The program closes now: please start it again.",
     "Update failed: the disk has no room for the update. Please free some space and try again.",
     "Update refused: the update host named a download address this client does not accept. Trying again "
     "cannot help: please tell your administrator.",
     "Update refused: the package that arrived is not the one the update host announced. Trying again cannot "
     "help: please tell your administrator.",
     "Update not installed: this system gives the installer neither a PID namespace nor a cgroup of its own, so "
     "what the package's scripts start could not be ended with it."},
    {"zh_cn", ":/lang/Chinese.qm", "确定", "      正在安装 YBEX 新版本，安装完成后程序将关闭……",
     "下载已中断：30 秒内没有收到任何数据，请稍后再试。", "下载耗时过长，已停止，请稍后再试。",
     "无法检查更新，请稍后再试。", "      程序将在安装结束后退出，最多还需 42 秒……",
     "更新未完成：edge-client 未完整安装。请运行以下命令修复：", "更新失败，请稍后再试。", "正在检查更新……",
     "YBEX 新版本已安装，程序现在关闭，请重新启动。",
     "更新失败：磁盘空间不足，无法保存更新。请释放一些磁盘空间后再试。",
     "更新被拒绝：更新服务器给出的下载地址不被本客户端接受。重试无济于事，请告知管理员。",
     "更新被拒绝：收到的安装包与更新服务器公布的不符。重试无济于事，请告知管理员。",
     "更新未安装：此系统既不允许安装程序使用独立的 PID 命名空间，也不允许使用独立的 cgroup，"
     "因此软件包脚本启动的进程无法随安装一同结束。"},
    {"zh_tc", ":/lang/Translation_zh_Hant.qm", "確定", "      正在安裝 YBEX 新版本，安裝完成後程式將關閉……",
     "下載已中斷：30 秒內沒有收到任何資料，請稍後再試。", "下載耗時過長，已停止，請稍後再試。",
     "無法檢查更新，請稍後再試。", "      程式將在安裝結束後退出，最多還需 42 秒……",
     "更新未完成：edge-client 未完整安裝。請執行以下命令修復：", "更新失敗，請稍後再試。", "正在檢查更新……",
     "YBEX 新版本已安裝，程式現在關閉，請重新啟動。",
     "更新失敗：磁碟空間不足，無法儲存更新。請釋放一些磁碟空間後再試。",
     "更新被拒絕：更新伺服器給出的下載位址不被本用戶端接受。重試無濟於事，請告知管理員。",
     "更新被拒絕：收到的安裝包與更新伺服器公佈的不符。重試無濟於事，請告知管理員。",
     "更新未安裝：此系統既不允許安裝程式使用獨立的 PID 命名空間，也不允許使用獨立的 cgroup，"
     "因此套件腳本啟動的程序無法隨安裝一同結束。"}};

// One run of EachDialog per entry of kLanguages.
class updateScreens : public testing::TestWithParam<Language> {};

// Saves the host window with its dialog; false when the picture is one flat colour.
bool saveScreen(Host& host, const QString& name) {
  // Pending events are processed first so the grab shows the dialog's latest texts and layout.
  QCoreApplication::processEvents();
  const QImage image = host.window.grab().toImage();
  if (!image.save(screensDir() + "/" + name + ".png")) return false;
  // Every second pixel in both directions is compared with the top-left one, so a quarter of the
  // picture is sampled. A save that fails also returns false.
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2)
      if (image.pixel(x, y) != first) return true;
  return false;
}

// The translator is installed before any dialog is built, so the dialogs take this language's
// texts, and it is removed at the end. English uses the source texts and installs nothing.
TEST_P(updateScreens, EachDialog) {
  const Language& language = GetParam();
  QTranslator translator;
  if (language.qm) {
    ASSERT_TRUE(translator.load(QString::fromLatin1(language.qm)));
    QCoreApplication::installTranslator(&translator);
  }
  ASSERT_TRUE(QDir().mkpath(screensDir()));
  const QString suffix = QStringLiteral("_") + language.name;
  {
    Host host;
    auto* notice = host.open<CNoUpdate>();
    EXPECT_EQ(notice->findChild<QPushButton*>("pushButton_update_tip")->text(),
              QString::fromUtf8(language.okText));
    EXPECT_TRUE(saveScreen(host, "update_none" + suffix));
    notice->showChecking();
    EXPECT_EQ(notice->noticeText(), QString::fromUtf8(language.checkingText));
    EXPECT_TRUE(saveScreen(host, "update_checking" + suffix));
    notice->showCheckNotMade();
    EXPECT_EQ(notice->noticeText(), QString::fromUtf8(language.notMadeText));
    EXPECT_TRUE(saveScreen(host, "update_check_not_made" + suffix));
  }
  {
    Host host;
    host.open<CUpdateTip>();
    EXPECT_TRUE(saveScreen(host, "update_offer" + suffix));
  }
  {
    Host host;
    auto* progress = host.open<CUpdateProgress>();
    EXPECT_TRUE(saveScreen(host, "update_progress" + suffix));
    progress->onDownloadProgress(42, 100);
    EXPECT_EQ(percentText(progress), "42%");
    EXPECT_TRUE(saveScreen(host, "update_progress_42" + suffix));
    progress->onDownloadProgress(3500000, -1);
    EXPECT_TRUE(saveScreen(host, "update_progress_unknown_length" + suffix));
    progress->showInstalling();
    EXPECT_EQ(progress->findChild<QLabel*>("label_new_version")->text(),
              QString::fromUtf8(language.installingText));
    EXPECT_TRUE(saveScreen(host, "update_installing" + suffix));
    // With 41500 ms left the note reads 42 seconds: the 41.5 s remaining is shown as the whole
    // second above it.
    progress->showExitWaiting(QDeadlineTimer(41500));
    EXPECT_EQ(progress->noteText(), QString::fromUtf8(language.exitWaitingText));
    EXPECT_TRUE(saveScreen(host, "update_exit_waits" + suffix));
    progress->showInstalled();
    // The card shows the installed text after a six-space indent, while the static installedText
    // and the tip carry it without that indent.
    EXPECT_EQ(progress->noteText(), QStringLiteral("      ") + QString::fromUtf8(language.installedText));
    EXPECT_TRUE(saveScreen(host, "update_installed" + suffix));
  }
  EXPECT_EQ(CUpdateProgress::installedText(), QString::fromUtf8(language.installedText));
  // The tips of a failed update and of a stalled download.
  EXPECT_EQ(update_failure_texts::stalledText(), QString::fromUtf8(language.stalledTip));
  // A stalled download must get its own tip, different from the general failure tip.
  EXPECT_NE(update_failure_texts::failureText(), update_failure_texts::stalledText());
  EXPECT_EQ(update_failure_texts::failureText(), QString::fromUtf8(language.failureTip));
  EXPECT_EQ(update_failure_texts::overdueText(), QString::fromUtf8(language.overdueTip));
  // Refusals are said as such; a full disk is named.
  EXPECT_EQ(update_failure_texts::noSpaceText(), QString::fromUtf8(language.noSpaceTip));
  EXPECT_EQ(update_failure_texts::addressRefusedText(), QString::fromUtf8(language.addressRefusedTip));
  EXPECT_EQ(update_failure_texts::wrongPackageText(), QString::fromUtf8(language.wrongPackageTip));
  EXPECT_EQ(update_failure_texts::uncontainedText(), QString::fromUtf8(language.uncontainedTip));
  // The repair tip has three lines: only the first is translated, and the two commands are the
  // same in every language.
  const QStringList leftInPart = update_failure_texts::leftInPartText("edge-client");
  ASSERT_EQ(leftInPart.size(), 3);
  EXPECT_EQ(leftInPart[0], QString::fromUtf8(language.leftInPartFirstLine));
  EXPECT_EQ(leftInPart[1], "sudo dpkg --configure -a");
  EXPECT_EQ(leftInPart[2], "sudo apt-get install -f");
  // The repair tip, as the user sees it (it stays until closed).
  CRDesktopTip::setMode(CRDesktopTip::NoAnimation);
  CRDesktopTip::showTip(leftInPart, 0);
  CRDesktopTip* tip = CRDesktopTip::current();
  ASSERT_NE(tip, nullptr);
  QCoreApplication::processEvents();
  EXPECT_FALSE(tip->countdownRunning());
  EXPECT_TRUE(tip->grab().save(screensDir() + "/update_left_in_part_tip" + suffix + ".png"));
  CRDesktopTip::hideTip();
  // The refusals, a full disk, the installation that could not be contained and the last word before
  // the program closes for its update, each whole on screen.
  const struct {
    QString text;
    const char* screen;
  } tips[] = {{update_failure_texts::addressRefusedText(), "update_address_refused_tip"},
              {update_failure_texts::wrongPackageText(), "update_wrong_package_tip"},
              {update_failure_texts::noSpaceText(), "update_no_space_tip"},
              {update_failure_texts::uncontainedText(), "update_uncontained_tip"},
              {CUpdateProgress::installedText(), "update_installed_tip"}};
  // Each tip is shown, grabbed and hidden before the next, so only one is ever on screen and
  // current() is the one just shown.
  for (const auto& shown : tips) {
    CRDesktopTip::showTip({shown.text}, 0);
    QCoreApplication::processEvents();
    ASSERT_NE(CRDesktopTip::current(), nullptr);
    EXPECT_TRUE(CRDesktopTip::current()->grab().save(screensDir() + "/" + shown.screen + suffix + ".png"));
    CRDesktopTip::hideTip();
  }
  QCoreApplication::removeTranslator(&translator);
}

// The suffix of each test's name is the language's name, such as en or zh_cn.
INSTANTIATE_TEST_SUITE_P(Languages, updateScreens, testing::ValuesIn(kLanguages),
                         [](const testing::TestParamInfo<Language>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
