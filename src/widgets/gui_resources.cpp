#include "widgets/gui_resources.h"

#include <QFont>
#include <QtGlobal>

static void initImages() { Q_INIT_RESOURCE(images); }
static void initTranslations() { Q_INIT_RESOURCE(lang); }

void registerGuiResources() {
  initImages();
  initTranslations();
}

void installFontSubstitutes() {
  // The default theme names "Microsoft YaHei UI", the customer theme "PingFangSC"; neither
  // ships on Linux, and without a CJK font every Chinese text would be drawn as boxes.
  QFont::insertSubstitution(QStringLiteral("Microsoft YaHei UI"), QStringLiteral("WenQuanYi Micro Hei"));
  QFont::insertSubstitution(QStringLiteral("PingFangSC"), QStringLiteral("WenQuanYi Micro Hei"));
}
