// The program's one notification toast: a small card that slides up in the bottom-right corner of
// the primary screen, shows a few lines and slides away after a number of seconds.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QParallelAnimationGroup;
class QPropertyAnimation;
class QTimer;

namespace Ui {
class CRDesktopTip;
}

class CRDesktopTip : public QWidget {
  Q_OBJECT

 public:
  enum AnimationMode { NoAnimation = 0, OpacityAnimation = 1, PosAnimation = 2, AllAnimation = 255 };

  ~CRDesktopTip() override;

  // Shows `texts` (one line each) for `timeout` seconds; 0 or less keeps the tip until closed.
  static void showTip(const QList<QString>& texts, int timeout);
  // Like showTip without a countdown; a fully shown tip only takes the new text.
  static void keepTip(const QList<QString>& texts);
  static void hideTip();
  static AnimationMode getMode();
  static void setMode(AnimationMode newMode);

  // The tip on screen, if any (for the window and the tests).
  static CRDesktopTip* current() { return instance; }
  QString contentText() const;
  int secondsLeft() const { return hideCount; }
  bool countdownRunning() const;
  bool animationRunning() const;
  // One tick of the seconds countdown (what its timer runs every second).
  void countdownTick();

 private slots:
  void on_btnClose_clicked();

 private:
  explicit CRDesktopTip(QWidget* parent = nullptr);
  void initAnimation();
  void initTimer();
  void readyTimer(int timeout);
  void showAnimation();
  void keepAnimation();
  void hideAnimation();
  void setTextList(const QList<QString>& texts);
  void animationFinished();
  static CRDesktopTip* ensureInstance();

  static CRDesktopTip* instance;
  static AnimationMode mode;

  QParallelAnimationGroup* showGroup = nullptr;
  bool showAnimEnd = false;
  QPropertyAnimation* showOpacity = nullptr;
  QPropertyAnimation* showPos = nullptr;
  QTimer* hideTimer = nullptr;
  int hideCount = 0;
  Ui::CRDesktopTip* ui;
};
