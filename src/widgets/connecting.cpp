/*
 * Builds the overlay from its form and starts the animation at once; destruction frees the movie
 * before the form.
 */
#include "widgets/connecting.h"

#include <QMovie>

#include "ui_connecting.h"

Connecting::Connecting(QWidget* parent) : QWidget(parent), ui(new Ui::Connecting) {
  ui->setupUi(this);
  gif = new QMovie(QStringLiteral(":/images/Connecting.gif"));
  ui->label_connecting_pic->setMovie(gif);
  gif->start();
}

Connecting::~Connecting() {
  gif->stop();
  delete gif;
  delete ui;
}

// Visibility changes only when it differs.
void Connecting::setGifState(bool show) {
  if (ui->widget_15->isVisible() != show) ui->widget_15->setVisible(show);
}
