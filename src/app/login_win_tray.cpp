// The tray icon: brings the hidden window back, hides it, and offers the quit.
#include <QAction>
#include <QMenu>

#include "app/login_win.h"

void LoginWin::createActions() {
  minimizeAction = new QAction(tr("&Min"), this);
  connect(minimizeAction, &QAction::triggered, this, &QWidget::hide);
  maximizeAction = new QAction(tr("&Max"), this);
  connect(maximizeAction, &QAction::triggered, this, &QWidget::showMaximized);
  restoreAction = new QAction(tr("&Return "), this);
  connect(restoreAction, &QAction::triggered, this, &QWidget::showNormal);
  quitAction = new QAction(tr("&Exit"), this);
  connect(quitAction, &QAction::triggered, this, &LoginWin::on_closeApp);
}

void LoginWin::createTrayIcon() {
  trayIconMenu = new QMenu(this);
  trayIconMenu->addAction(minimizeAction);
  trayIconMenu->addAction(restoreAction);
  trayIconMenu->addSeparator();
  trayIconMenu->addAction(quitAction);
  trayIcon = new QSystemTrayIcon(this);
  trayIcon->setContextMenu(trayIconMenu);
}

void LoginWin::iconActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) showNormal();
}
