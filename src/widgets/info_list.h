// The drop-down menu of the window's information button: network status, routes, access control,
// settings and about. A click tells the window which page to show and closes the menu.
#pragma once

#include <vector>

#include <QString>
#include <QWidget>

class QListWidgetItem;

namespace Ui {
class CInfoList;
}

struct NameType {
  NameType(QString en, QString cn, QString cnTc) : enName(std::move(en)), cnName(std::move(cn)), cnTcName(std::move(cnTc)) {}
  QString enName;
  QString cnName;
  QString cnTcName;
};
using InfoListNameArray = std::vector<NameType>;

class CInfoList : public QWidget {
  Q_OBJECT

 public:
  // The window connects the five page signals to its page changes.
  CInfoList(QString customer, QWidget* parent);
  ~CInfoList() override;

  void change_qss(QString customer);
  void setHiddenRouteItem(bool hidden);
  void setHiddenAclItem(bool hidden);
  void setHeight();

  // For the window and the tests.
  int listHeight() const;
  bool rowHidden(int row) const;
  QString rowText(int row) const;
  QString listStyle() const;

 public slots:
  void setHiddenList(bool hidden);
  void changeCurrentText(int language);

 signals:
  void page_netStatusSignal();
  void page_routeSignal();
  void page_aclSignal();
  void page_settingSignal();
  void page_aboutSignal();

 private slots:
  void on_listWidget_itemClicked(QListWidgetItem* item);

 private:
  Ui::CInfoList* ui;
  InfoListNameArray nameArray;
};
