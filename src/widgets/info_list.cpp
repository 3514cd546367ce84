/*
 * Fills the information button's drop-down list from its form. For the "marbeck" customer it swaps
 * in that customer's style sheet and icons, and it keeps a name for each row in three languages.
 * It hides the route and access-control rows when the configuration turns them off, then sizes the
 * list to its shown rows. A click emits the signal that matches the row and closes the menu. Rows
 * are found by position throughout, so the form's row order, nameArray, the icon table and the
 * click switch must stay aligned.
 */
#include "widgets/info_list.h"

#include <QGraphicsDropShadowEffect>

#include "dataplane/base/config.h"
#include "ui_info_list.h"

namespace {

const char* const kCustomerStyle =
    "QListWidget{background: white; border: 1px solid rgb(226, 220, 238); border-radius: 8px;"
    " padding: 12px 8px 12px 8px; font: 9pt \"Microsoft YaHei UI\";}"
    "QListWidget::item{height: 35px; border-bottom: 1px solid rgb(218, 224, 246);}"
    "QListWidget::item:selected, QListWidget::item:hover{background: rgba(96, 231, 211, 0.1); color: #4A538A;}"
    "QListWidget::item:pressed{background: rgb(85, 170, 255); color: rgb(0, 0, 127);}";

// One icon for each row, in the form's order; change_qss gives row i entry i.
const char* const kCustomerIcons[] = {
    ":/images/marbeck_network_status.png", ":/images/marbeck_ip_route.png", ":/images/marbeck_access_control.png",
    ":/images/marbeck_setting.png", ":/images/marbeck_About software.png"};

// A key that is absent counts as 1 (shown).
int enabledSetting(const char* key) {
  int value = 1;
  kestanCfg.getRoot().lookupValue(key, value);
  return value;
}

}  // namespace

CInfoList::CInfoList(QString customer, QWidget* parent) : QWidget(parent), ui(new Ui::CInfoList) {
  ui->setupUi(this);
  change_qss(customer);
  // Each entry is English, Simplified, then Traditional Chinese, and its index is the row that
  // changeCurrentText renames.
  nameArray = {
      {QStringLiteral("Network Status"), QString::fromUtf8("网络状态"), QString::fromUtf8("網路狀態")},
      {QStringLiteral("IP Route"), QString::fromUtf8("路由规则"), QString::fromUtf8("路由規則")},
      {QStringLiteral("Access Control"), QString::fromUtf8("访问控制规则"), QString::fromUtf8("訪問控制規則")},
      {QStringLiteral("Settings"), QString::fromUtf8("设置"), QString::fromUtf8("設置")},
      {QStringLiteral("About Jq YBEX"), QString::fromUtf8("关于我们"), QString::fromUtf8("關於我們")},
  };
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(10);
  shadow->setColor(QColor(226, 220, 238, 255));
  shadow->setOffset(0, 0);
  ui->listWidget->setGraphicsEffect(shadow);

  // Only a value of 0 hides a row, and rows are hidden before setHeight so the height counts only
  // shown rows.
  if (enabledSetting("enable_route") == 0) setHiddenRouteItem(true);
  if (enabledSetting("enable_acl") == 0) setHiddenAclItem(true);
  setHeight();
}

CInfoList::~CInfoList() { delete ui; }

void CInfoList::change_qss(QString customer) {
  if (customer != QLatin1String("marbeck")) return;
  ui->listWidget->setStyleSheet(QString::fromLatin1(kCustomerStyle));
  for (int row = 0; row < ui->listWidget->count(); ++row)
    ui->listWidget->item(row)->setIcon(QIcon(QString::fromLatin1(kCustomerIcons[row])));
}

// The route row is row 1 and the access-control row is row 2, the same rows the click switch maps
// to their page signals.
void CInfoList::setHiddenRouteItem(bool hidden) { ui->listWidget->item(1)->setHidden(hidden); }
void CInfoList::setHiddenAclItem(bool hidden) { ui->listWidget->item(2)->setHidden(hidden); }

void CInfoList::setHiddenList(bool hidden) {
  setHiddenAclItem(hidden);
  setHiddenRouteItem(hidden);
  setHeight();
}

void CInfoList::setHeight() {
  int shown = 0;
  for (int row = 0; row < ui->listWidget->count(); ++row)
    if (!ui->listWidget->item(row)->isHidden()) ++shown;
  // Each shown row takes 36 px, plus 27 px for padding and border: five rows give 207 px, and
  // three rows (route and ACL hidden) give 135 px.
  ui->listWidget->setFixedHeight(36 * shown + 27);
}

void CInfoList::changeCurrentText(int language) {
  for (int row = 0; row < ui->listWidget->count() && row < static_cast<int>(nameArray.size()); ++row) {
    const NameType& name = nameArray[row];
    // Language 2 selects English and 0 Simplified Chinese; any other value, 1 included, selects
    // Traditional Chinese.
    ui->listWidget->item(row)->setText(language == 2 ? name.enName : language == 0 ? name.cnName : name.cnTcName);
  }
}

void CInfoList::on_listWidget_itemClicked(QListWidgetItem*) {
  // The current row decides the page, not the clicked item's pointer; a row outside 0 to 4 emits
  // nothing, but the menu still closes.
  switch (ui->listWidget->currentRow()) {
    case 0: emit page_netStatusSignal(); break;
    case 1: emit page_routeSignal(); break;
    case 2: emit page_aclSignal(); break;
    case 3: emit page_settingSignal(); break;
    case 4: emit page_aboutSignal(); break;
    default: break;
  }
  close();
}

int CInfoList::listHeight() const { return ui->listWidget->height(); }
bool CInfoList::rowHidden(int row) const { return ui->listWidget->item(row)->isHidden(); }
QString CInfoList::rowText(int row) const { return ui->listWidget->item(row)->text(); }
QString CInfoList::listStyle() const { return ui->listWidget->styleSheet(); }
