// The tray icon: brings the hidden window back, hides it, and offers the quit.
#include <QAction>
#include <QMenu>

#include "app/login_win.h"

void LoginWin::createActions() {
  minimizeAction = new QAction(this);
  connect(minimizeAction, &QAction::triggered, this, &QWidget::hide);
  maximizeAction = new QAction(this);
  connect(maximizeAction, &QAction::triggered, this, &QWidget::showMaximized);
  restoreAction = new QAction(this);
  connect(restoreAction, &QAction::triggered, this, &QWidget::showNormal);
  quitAction = new QAction(this);
  connect(quitAction, &QAction::triggered, this, &LoginWin::on_closeApp);
  retranslateTray();
}

// The tray's texts in the interface language; again after every language change.
void LoginWin::retranslateTray() {
  minimizeAction->setText(tr("&Min"));
  maximizeAction->setText(tr("&Max"));
  restoreAction->setText(tr("&Return "));
  quitAction->setText(tr("&Exit"));
  if (trayIcon) trayIcon->setToolTip(tr("Va-Zizidero YBEX"));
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
