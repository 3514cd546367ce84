// Draws the main window's screens for review: every page (the route and access-control tables
// filled from a scripted policy answer), the connected and failed states, the tray menu, a tip, the
// code dialog and the location notice, in one language and one theme.
// Usage: edge-screens OUTDIR LANGUAGE(zh_cn|zh_tc|en_uk) THEME(default|marbeck)
// Runs on a real X server (Xvfb with a compositing manager and a tray host): the pictures are
// taken from the screen, so the window's translucent corners and shadow show as they would.
#include <cstdio>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include "app/login_form.h"
#include "app/login_win.h"
#include "control/access_policy_rules.h"
#include "control/mainmsg.h"
#include "control/tolvar_access_policies.h"
#include "control/tolvar_interface.h"
#include "dataplane/base/config.h"
#include "dataplane/routes/acl_rules.h"
#include "dataplane/routes/tunnel_routes.h"
#include "support/temp_dir.h"
#include "widgets/country_combobox.h"
#include "widgets/desktop_tip.h"
#include "widgets/gui_resources.h"

namespace {

QString outDir;
QString prefix;

void settle(int ms = 300) { QTest::qWait(ms); }

// The window's area of the screen with a margin for its shadow.
void shoot(QWidget* window, const QString& name) {
  settle();
  const QRect area = window->frameGeometry().adjusted(-20, -20, 20, 20);
  const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  picture.save(outDir + "/" + prefix + name + ".png");
  std::printf("%s\n", qPrintable(outDir + "/" + prefix + name + ".png"));
}

void shootScreen(const QString& name) {
  settle();
  QGuiApplication::primaryScreen()->grabWindow(0).save(outDir + "/" + prefix + name + ".png");
  std::printf("%s\n", qPrintable(outDir + "/" + prefix + name + ".png"));
}

// A tip is pictured once it has slid in and stands still.
void shootTip(const QString& name) {
  (void)QTest::qWaitFor([] { return CRDesktopTip::current() && !CRDesktopTip::current()->animationRunning(); }, 5000);
  shootScreen(name);
}

// The routes and rules a connection would hold, from a scripted policy answer, so that the route
// and access-control pages show every kind of row.
void fillPolicies() {
  TolvarAccessPoliciesIF answer;
  answer.parseResBody(
      R"([{"cidr":"10.201.0.0/16","protocol":"all"},)"
      R"({"cidr":"10.202.8.0/24","protocol":"tcp","ports":"443"},)"
      R"({"cidr":"172.20.0.0/16","protocol":"udp","ports":"1000-2000"},)"
      R"({"cidr":"192.168.30.0/24","protocol":"tcp","ports":"80,8080"},)"
      R"({"cidr":"10.203.0.0/16","protocol":"icmp"}])");
  const PolicyTunnelView view{"10.200.0.53", "10.200.0.54", "172.29.0.1", "172.29.0.0/24"};
  std::vector<PacketFilterRule*> rules = buildPolicyRules(answer.getResTolvarAccessPolicies(), view);
  updatePacketFilterRules(&rules);
  // The window reads the routes the engine installed; nothing is installed here.
  currentRouteVector = buildPolicyRoutes(answer.getResTolvarAccessPolicies(), view);
}

void setText(const char* key, const std::string& value) {
  std::string copy = value;
  setConfigItem(key, copy.data(), 0, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: edge-screens OUTDIR LANGUAGE THEME\n");
    return 2;
  }
  registerGuiResources();
  installFontSubstitutes();
  QApplication app(argc, argv);
  outDir = QString::fromLocal8Bit(argv[1]);
  const std::string language = argv[2];
  const bool themed = std::string(argv[3]) == "marbeck";
  prefix = QString::fromLocal8Bit(argv[3]) + "-" + QString::fromStdString(language) + "-";

  edge_test::TempDir programDir("edge-screens");
  config_path_init(programDir.path().c_str());
  initLog4cpp();
  resetConfig();
  setText("language", language);
  int remember = 1;
  setConfigItem("remlogin", &remember, 1, 1);
  setText("customer", themed ? "marbeck" : "acme");
  setText("account", "alice");
  setText("phoneNumber", "13800000000");

  // The dialling list as the program finds it beside itself.
  CountryCombobox::setListPath(QStringLiteral(EDGE_SOURCE_DIR "/resources/prefixSorted.json"));
  fillPolicies();

  LoginWin window;
  Ui::LoginWin* ui = window.form();
  // The pages are chosen here: the splash would otherwise go on to the login page between them.
  window.splashTimer()->stop();
  window.move(200, 60);
  window.show();
  for (int page = 0; page < 3; ++page) {
    ui->stackedWidget->setCurrentIndex(page);
    shoot(&window, QStringLiteral("page%1").arg(page));
  }
  // Pages 3 to 7 as the information menu opens them (the tables fill themselves).
  const std::pair<int, void (LoginWin::*)()> menuPages[] = {
      {3, &LoginWin::on_about_page_show},      {4, &LoginWin::on_setting_page_show},
      {5, &LoginWin::on_route_page_show},      {6, &LoginWin::on_acl_page_show},
      {7, &LoginWin::on_networkstatus_page_show}};
  for (const auto& [page, open] : menuPages) {
    (window.*open)();
    shoot(&window, QStringLiteral("page%1").arg(page));
  }
  ui->stackedWidget->setCurrentIndex(1);
  ui->tabWidget->setCurrentIndex(2);
  (void)QTest::qWaitFor([ui] { return ui->comboBox->itemView() != nullptr; }, 5000);
  shoot(&window, "page1-sms");
  ui->tabWidget->setCurrentIndex(0);

  // The connected state, as the engine reports it.
  pop.customerTitle = "Acme Networks";
  pop.cur_countryCode = "CN";
  pop.cur_country = "中国";
  pop.cur_province = "上海";
  pop.cur_city = "上海";
  window.connectBtnClickedGoon(MAINMSG_SELECT);
  window.receiveMessage(MAINMSG_CONNECTED, 0, nullptr);
  shoot(&window, "connected");
  auto* reason = static_cast<int*>(std::malloc(sizeof(int)));
  *reason = 1;
  window.receiveMessage(MAINMSG_STOPPED, sizeof(int), reason);
  shoot(&window, "failed");

  // A tip and the code dialog.
  auto* failure = static_cast<int*>(std::malloc(sizeof(int)));
  *failure = 403;
  ui->stackedWidget->setCurrentIndex(1);
  window.receiveMessage(MAINMSG_AUTH_FAILED, sizeof(int), failure);
  shoot(&window, "code-dialog");
  window.receiveMessage(MAINMSG_SELECT_FAILED, 0, nullptr);
  shootTip("tip");

  // The location notice: the last login came from elsewhere.
  pop.last_country = "中国";
  pop.last_province = "北京";
  pop.last_city = "北京";
  window.receiveMessage(MAINMSG_CONNECTED, 0, nullptr);
  shoot(&window, "location-notice");

  // The tray's menu, opened where the tray icon sits.
  QMenu* menu = window.trayMenu();
  const QRect tray = window.tray()->geometry();
  menu->popup(tray.isValid() ? tray.topLeft() - QPoint(0, menu->sizeHint().height()) : QPoint(1000, 800));
  shootScreen("tray-menu");
  menu->hide();

  // Drain what the window posted; no engine runs here.
  while (Message_s* message = mainmsgTryTakeNext()) {
    std::free(message->cmd);
    std::free(message);
  }
  return 0;
}
