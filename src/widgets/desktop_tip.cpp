/*
 * Runs the single on-screen toast. showTip and keepTip reuse or create the instance, reset the
 * countdown, set the text and play the show animation forward. When the forward play finishes, a
 * per-second countdown starts if seconds were given. When the countdown runs out, or on the close
 * button or hideTip, the same animation plays backward. The backward finish clears the instance
 * and closes the tip, which deletes it, so the next call builds a new one.
 */
#include "widgets/desktop_tip.h"

#include <QApplication>
#include <QGuiApplication>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

#include "ui_desktop_tip.h"

// The live tip, or null; cleared when a backward play finishes or the tip is destroyed.
CRDesktopTip* CRDesktopTip::instance = nullptr;
// Read when a tip is built, so setMode affects only tips created afterwards.
CRDesktopTip::AnimationMode CRDesktopTip::mode = CRDesktopTip::AllAnimation;

CRDesktopTip::CRDesktopTip(QWidget* parent) : QWidget(parent), ui(new Ui::CRDesktopTip) {
  ui->setupUi(this);
  setWindowFlags(Qt::FramelessWindowHint | Qt::ToolTip);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_DeleteOnClose);
  // The fixed size must be set before initAnimation, which places the tip using width() and
  // height().
  setFixedSize(310, 210);
  // Closing at quit deletes the tip through WA_DeleteOnClose.
  connect(qApp, &QCoreApplication::aboutToQuit, this, &QWidget::close);
  initAnimation();
  initTimer();
}

CRDesktopTip::~CRDesktopTip() {
  if (instance == this) instance = nullptr;
  delete ui;
}

CRDesktopTip* CRDesktopTip::ensureInstance() {
  if (!instance) instance = new CRDesktopTip();
  return instance;
}

void CRDesktopTip::showTip(const QList<QString>& texts, int timeout) {
  CRDesktopTip* tip = ensureInstance();
  tip->readyTimer(timeout);
  tip->setWindowModality(Qt::WindowModal);
  tip->setTextList(texts);
  tip->showAnimation();
}

void CRDesktopTip::keepTip(const QList<QString>& texts) {
  CRDesktopTip* tip = ensureInstance();
  // A zero count means the forward finish starts no countdown.
  tip->readyTimer(0);
  tip->setWindowModality(Qt::WindowModal);
  tip->setTextList(texts);
  tip->keepAnimation();
}

void CRDesktopTip::hideTip() {
  if (instance) instance->hideAnimation();
}

CRDesktopTip::AnimationMode CRDesktopTip::getMode() { return mode; }
void CRDesktopTip::setMode(AnimationMode newMode) { mode = newMode; }

QString CRDesktopTip::contentText() const { return ui->contentLabel->text(); }
bool CRDesktopTip::countdownRunning() const { return hideTimer->isActive(); }
bool CRDesktopTip::animationRunning() const { return showGroup->state() == QAbstractAnimation::Running; }

// The countdown stops first, so no tick fires while the tip slides away.
void CRDesktopTip::on_btnClose_clicked() {
  hideTimer->stop();
  hideTip();
}

void CRDesktopTip::initAnimation() {
  showGroup = new QParallelAnimationGroup(this);
  showOpacity = new QPropertyAnimation(this, "windowOpacity", this);
  showPos = new QPropertyAnimation(this, "pos", this);
  // Modes are bit flags, and AllAnimation (255) has both bits. Without a flag the animation lasts
  // 0 ms and starts at its end value, so the tip appears at once.
  if (mode & OpacityAnimation) {
    showOpacity->setDuration(1500);
    showOpacity->setStartValue(0.0);
  } else {
    showOpacity->setDuration(0);
    showOpacity->setStartValue(1.0);
  }
  showOpacity->setEndValue(1.0);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // The end is the bottom-right corner, computed from the available area's size: 1920×1040 gives
    // (1610, 830), with the slide starting from (1610, 1040).
    const QPoint end(area.width() - width(), area.height() - height());
    if (mode & PosAnimation) {
      showPos->setDuration(1500);
      showPos->setStartValue(QPoint(end.x(), area.height()));
    } else {
      showPos->setDuration(0);
      showPos->setStartValue(end);
    }
    showPos->setEndValue(end);
  }
  showGroup->addAnimation(showOpacity);
  showGroup->addAnimation(showPos);
  connect(showGroup, &QAbstractAnimation::finished, this, &CRDesktopTip::animationFinished);
}

void CRDesktopTip::animationFinished() {
  // Forward finish: the tip is fully shown, and the countdown starts if it has seconds.
  if (showGroup->direction() == QAbstractAnimation::Forward) {
    showAnimEnd = true;
    if (hideCount > 0) hideTimer->start();
    return;
  }
  // Backward finish: the instance is cleared first so later calls build a new tip, and close
  // deletes this one.
  instance = nullptr;
  disconnect(qApp, nullptr, this, nullptr);
  setWindowModality(Qt::NonModal);
  close();
}

void CRDesktopTip::initTimer() {
  hideTimer = new QTimer(this);
  hideTimer->setInterval(1000);
  connect(hideTimer, &QTimer::timeout, this, &CRDesktopTip::countdownTick);
}

void CRDesktopTip::countdownTick() {
  // hideCount is the seconds left: with 5, four ticks take it down to 1 and the fifth hides the
  // tip, five seconds after the slide-in ended.
  if (hideCount < 2) {
    hideTimer->stop();
    hideTip();
  } else {
    --hideCount;
  }
}

// Stops any earlier countdown; the new one starts only at the next forward finish.
void CRDesktopTip::readyTimer(int timeout) {
  hideCount = timeout;
  hideTimer->stop();
}

void CRDesktopTip::showAnimation() {
  showGroup->setDirection(QAbstractAnimation::Forward);
  // Restarting from the beginning replays the slide-in, even for a tip already shown.
  if (showGroup->state() == QAbstractAnimation::Running) showGroup->stop();
  showGroup->start();
  show();
}

void CRDesktopTip::keepAnimation() {
  // Plays only when the tip was never fully shown or the animation is still running; a fully
  // shown, idle tip stays in place and only takes the new text.
  if (!showAnimEnd || showGroup->state() != QAbstractAnimation::Stopped) {
    showGroup->setDirection(QAbstractAnimation::Forward);
    showGroup->start();
    show();
  }
}

void CRDesktopTip::hideAnimation() {
  // The same animation plays backward, and animationFinished closes the tip at its end.
  showGroup->setDirection(QAbstractAnimation::Backward);
  showGroup->start();
}

void CRDesktopTip::setTextList(const QList<QString>& texts) {
  // The lines may come from the controller: escape them, so they show as written.
  QString text = QStringLiteral("<p style='line-height:120%'>");
  // Empty lines are dropped, and each remaining line is followed by a line break.
  for (const QString& line : texts)
    if (!line.isEmpty()) text += line.toHtmlEscaped() + QStringLiteral("<br>");
  text += QStringLiteral("</p>");
  ui->contentLabel->setText(text);
}
