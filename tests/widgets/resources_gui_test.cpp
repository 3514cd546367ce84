// The GUI's resource bundle: every picture and translation the sources and forms name loads, the
// busy animation has frames, the Chinese translations are complete, and the font names map to a
// font that draws Chinese.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFont>
#include <QFontInfo>
#include <QImage>
#include <QMovie>
#include <QRegularExpression>
#include <QTranslator>
#include <QXmlStreamReader>

namespace {

// EDGE_SOURCE_DIR is a macro the build gives to the test; resources are searched under that tree.
QString sourceDir() { return QStringLiteral(EDGE_SOURCE_DIR); }

// Every ":/images/..." and ":/lang/..." name written in the sources and forms.
QSet<QString> namedResources() {
  QSet<QString> names;
  // The lazy match ends at the first .png, .gif or .qm, and a quote, ampersand, parenthesis, angle
  // bracket or semicolon cannot be part of a name, so names written in C++ strings or form XML are
  // cut at their delimiters. Spaces are allowed.
  const QRegularExpression name(QStringLiteral(R"(:/(images|lang)/[^"&)<;]+?\.(png|gif|qm))"));
  for (const QString& folder : {QStringLiteral("/src"), QStringLiteral("/tests/widgets")}) {
    QDirIterator it(sourceDir() + folder, {"*.cpp", "*.h", "*.ui"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      // A file that cannot be opened is skipped instead of failing the search.
      if (!file.open(QIODevice::ReadOnly)) continue;
      const QString text = QString::fromUtf8(file.readAll());
      for (const auto& match : name.globalMatch(text)) names.insert(match.captured(0));
    }
  }
  return names;
}

TEST(GuiResources, EveryNamedPictureAndTranslationLoads) {
  const QSet<QString> names = namedResources();
  // These two names contain spaces; finding them shows the expression does not stop at a space.
  EXPECT_TRUE(names.contains(":/images/About .png"));
  EXPECT_TRUE(names.contains(":/images/marbeck_About software.png"));
  for (const QString& name : names) {
    // Translations are skipped here because QImage cannot load them; they are checked with
    // QTranslator below.
    if (name.startsWith(":/lang/")) continue;
    EXPECT_FALSE(QImage(name).isNull()) << name.toStdString();
  }
  for (const char* qm : {":/lang/Chinese.qm", ":/lang/Translation_zh_Hant.qm", ":/lang/English.qm"}) {
    QTranslator translator;
    EXPECT_TRUE(translator.load(QString::fromLatin1(qm))) << qm;
  }
  QMovie gif(":/images/Connecting.gif");
  EXPECT_TRUE(gif.isValid());
  EXPECT_GE(gif.frameCount(), 8);
}

// Each pair must differ in its pixels, and the pictures named after a size must have exactly that
// size.
TEST(GuiResources, PairsLookDifferent) {
  EXPECT_NE(QImage(":/images/upload_success.png"), QImage(":/images/upload_failed.png"));
  EXPECT_NE(QImage(":/images/net.png"), QImage(":/images/marbeck_network_status.png"));
  EXPECT_EQ(QImage(":/images/260x160.png").size(), QSize(260, 160));
  EXPECT_EQ(QImage(":/images/300x380.png").size(), QSize(300, 380));
  EXPECT_EQ(QImage(":/images/logo40.png").size(), QSize(40, 40));
  EXPECT_EQ(QImage(":/images/20x20.png").size(), QSize(20, 20));
}

// Reads each .ts file as XML and checks every translation element. The last source text is kept so
// that a failure names the message it belongs to.
TEST(GuiResources, ChineseTranslationsAreComplete) {
  for (const char* ts : {"Chinese.ts", "Translation_zh_Hant.ts"}) {
    QFile file(sourceDir() + "/resources/translations/" + ts);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << ts;
    QXmlStreamReader xml(&file);
    int messages = 0;
    QString source;
    while (!xml.atEnd()) {
      if (xml.readNext() != QXmlStreamReader::StartElement) continue;
      if (xml.name() == QLatin1String("source")) {
        source = xml.readElementText();
      } else if (xml.name() == QLatin1String("translation")) {
        ++messages;
        // A translation marked "unfinished" or left empty fails the test.
        const bool unfinished = xml.attributes().value("type") == QLatin1String("unfinished");
        EXPECT_FALSE(unfinished) << ts << ": " << source.toStdString();
        EXPECT_FALSE(xml.readElementText().isEmpty()) << ts << ": " << source.toStdString();
      }
    }
    EXPECT_FALSE(xml.hasError()) << ts << ": " << xml.errorString().toStdString();
    // More than 30 messages are required, so a file that parses but is nearly empty still fails.
    EXPECT_GT(messages, 30) << ts;
  }
  // The compiled .qm files are checked as well, with one known text in each script.
  QTranslator chinese;
  ASSERT_TRUE(chinese.load(":/lang/Chinese.qm"));
  EXPECT_EQ(chinese.translate("CVerifyButton", "Send"), QString::fromUtf8("发送"));
  QTranslator traditional;
  ASSERT_TRUE(traditional.load(":/lang/Translation_zh_Hant.qm"));
  EXPECT_EQ(traditional.translate("CVerifyButton", "Send"), QString::fromUtf8("發送"));
}

// Both families named in the forms must substitute to WenQuanYi Micro Hei and resolve to it. The
// substitute is lowercased before comparing, so only the resolved family is compared with its
// exact case.
TEST(GuiResources, FormFontsMapToAChineseFont) {
  for (const char* family : {"Microsoft YaHei UI", "PingFangSC"}) {
    EXPECT_EQ(QFont::substitute(family).toLower(), "wenquanyi micro hei") << family;
    EXPECT_EQ(QFontInfo(QFont(family)).family(), "WenQuanYi Micro Hei") << family;
  }
}

}  // namespace
