// The busy overlay: a card with the running connecting animation, laid over the window.
#pragma once

#include <QWidget>

class QMovie;

namespace Ui {
class Connecting;
}

class Connecting : public QWidget {
  Q_OBJECT

 public:
  explicit Connecting(QWidget* parent = nullptr);
  ~Connecting() override;

  QMovie* movie() const { return gif; }

 public slots:
  void setGifState(bool show);

 private:
  Ui::Connecting* ui;
  QMovie* gif = nullptr;
};
