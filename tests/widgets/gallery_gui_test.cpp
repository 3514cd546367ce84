// Writes a picture of every widget and dialog of this folder into gallery/ beside the build tree
// (build/gallery/ for the build in build/test), in the three languages and, where a widget has a
// customer theme, in both themes, for a reviewer to compare with the forms. Each picture is also
// checked for not being blank. The main window's texts are measured as well, on the login page,
// the connected page, the information menu's pages and the code dialog: the contrast of every
// label's text, of the login tabs' titles, of the fields' texts and hints and of the combo boxes'
// shown texts against the pixels behind them (gallery/contrast_<language>.txt, and
// window_<view>_<theme>_<language>.png).
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEngine>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QTextItem>
#include <QTest>
#include <QTranslator>
#include <QVBoxLayout>

#include "app/custom_style_manager.h"
#include "app/login_form.h"
#include "app/window_support.h"
#include "gui_test_support.h"
#include "support/temp_dir.h"
#include "widgets/connect_button.h"
#include "widgets/connecting.h"
#include "widgets/country_combobox.h"
#include "widgets/desktop_tip.h"
#include "widgets/info_list.h"
#include "widgets/line_edits.h"
#include "widgets/location.h"
#include "widgets/tab_widget.h"
#include "widgets/upload_status.h"
#include "widgets/verify_button.h"
#include "widgets/verify_code.h"
#include "control/tolvar_interface.h"

namespace {

struct Language {
  const char* name;  // file-name part
  const char* qm;    // translation, or null for the English source texts
  int index;         // the window's language box index
};
void PrintTo(const Language& language, std::ostream* out) { *out << language.name; }

const Language kLanguages[] = {{"en", nullptr, 2}, {"zh_cn", ":/lang/Chinese.qm", 0}, {"zh_tc", ":/lang/Translation_zh_Hant.qm", 1}};

// Beside the build tree, with the other pictures for review (build/screens/).
QString galleryDir() { return QDir::cleanPath(QStringLiteral(EDGE_BINARY_DIR "/../gallery")); }

// Grabs `widget` into gallery/<name>_<language>.png; false when the picture is one flat colour.
bool save(QWidget& widget, const QString& name, const Language& language) {
  widget.show();
  QCoreApplication::processEvents();
  const QImage image = widget.grab().toImage();
  image.save(galleryDir() + "/" + name + "_" + language.name + ".png");
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3)
      if (image.pixel(x, y) != first) return true;
  return false;
}

class Gallery : public testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    QDir().mkpath(galleryDir());
    if (GetParam().qm) {
      ASSERT_TRUE(translator.load(QString::fromLatin1(GetParam().qm)));
      QCoreApplication::installTranslator(&translator);
    }
    gui_test::dropTip();
  }
  void TearDown() override {
    QCoreApplication::removeTranslator(&translator);
    gui_test::dropTip();
  }
  QTranslator translator;
};

TEST_P(Gallery, Dialogs) {
  const Language& language = GetParam();
  for (const char* theme : {"", "marbeck"}) {
    const QString suffix = *theme ? QStringLiteral("_marbeck") : QString();
    CVerifyCode code(theme);
    code.findChild<QComboBox*>("comboBox")->setCurrentIndex(1);  // shows the "sent" line too
    code.box(1)->setText("1");
    code.box(2)->setText("2");
    EXPECT_TRUE(save(code, "verify_code" + suffix, language));

    QWidget window;
    window.resize(408, 762);
    auto* menu = new CInfoList(theme, &window);
    menu->changeCurrentText(language.index);
    EXPECT_TRUE(save(window, "info_list" + suffix, language));
  }

  pop.last_time = "2026/12/01 09:30";
  pop.last_countryCode = "CN";
  pop.last_province = "广东";
  pop.last_city = "深圳";
  CLocation location;
  EXPECT_TRUE(save(location, "location", language));

  Connecting busy;
  busy.resize(337, 617);
  EXPECT_TRUE(save(busy, "connecting", language));

  UploadStatus upload;
  upload.resize(350, 488);
  for (int code : {200, 500}) {
    QMetaObject::invokeMethod(&upload, "present", Q_ARG(int, code));
    EXPECT_TRUE(save(upload, code == 200 ? "upload_success" : "upload_failed", language));
  }
  upload.showResult(0);
  EXPECT_TRUE(save(upload, "upload_unreachable", language));
  upload.showRunning();
  EXPECT_TRUE(save(upload, "upload_running", language));
  upload.showNothingToSend();
  EXPECT_TRUE(save(upload, "upload_nothing", language));

  CRDesktopTip::showTip({QCoreApplication::translate("ConnectButton", "Connection Failed! Error Code: E014 Incorrect Cellphone")}, 0);
  ASSERT_NE(CRDesktopTip::current(), nullptr);
  EXPECT_TRUE(save(*CRDesktopTip::current(), "desktop_tip", language));
}

TEST_P(Gallery, LoginWidgets) {
  const Language& language = GetParam();
  QWidget page;
  page.setStyleSheet("background: white;");
  auto* layout = new QVBoxLayout(&page);
  auto* tabs = new CTabWidget(&page);
  tabs->addTab(new QWidget, "Account");
  tabs->addTab(new QWidget, "|");
  tabs->addTab(new QWidget, "SMS");
  layout->addWidget(tabs);
  auto* phone = new CNumberLineEdit(&page);
  phone->setPlaceholderText(language.index == 2 ? YBEX_SPACE::_mobilePhone : language.index == 0
                                                                               ? YBEX_SPACE::_mobilePhone_str
                                                                               : YBEX_SPACE::_mobilePhone_str_tc);
  layout->addWidget(phone);
  auto* send = new CVerifyButton(&page);
  send->setText(QCoreApplication::translate("CVerifyButton", "Send"));
  layout->addWidget(send);
  auto* counting = new CVerifyButton(&page);
  counting->connectHide(true, "normal");
  counting->timeout_event();
  layout->addWidget(counting);
  auto* connectButton = new ConnectButton(&page);
  connectButton->setText("Connect");
  layout->addWidget(connectButton);
  page.resize(300, 260);
  EXPECT_TRUE(save(page, "login_widgets", language));
}

TEST_P(Gallery, CountryList) {
  const Language& language = GetParam();
  CountryCombobox box;
  box.initListTexts(static_cast<YBEX_SPACE::LanguageType>(language.index));
  ASSERT_TRUE(QTest::qWaitFor([&] { return box.itemView() != nullptr; }, 10000));
  box.resize(90, 34);
  EXPECT_TRUE(save(box, "country_box", language));
  box.showPopup();
  ItemView* list = box.itemView();
  list->scrollTo(list->model()->index(60, 0), QAbstractItemView::PositionAtTop);
  EXPECT_TRUE(save(*list->window(), "country_list", language));
  box.hidePopup();
}

// ---------------------------------------------------------------- the connected page's contrast

// WCAG's relative luminance and contrast ratio.
double luminance(QRgb colour) {
  auto linear = [](int channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) + 0.0722 * linear(qBlue(colour));
}

double contrast(QRgb a, QRgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A paint device that draws nothing and notes every text drawn on it: the text, its ink (the pen,
// with its alpha) and its place in the device's coordinates.
struct DrawnText {
  QString text;
  QColor ink;
  QRectF place;
};

class TextRecorder : public QPaintDevice {
 public:
  explicit TextRecorder(QSize size) : m_size(size) {}
  QPaintEngine* paintEngine() const override { return &m_engine; }
  const std::vector<DrawnText>& texts() const { return m_engine.texts; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return m_size.width();
      case PdmHeight: return m_size.height();
      case PdmWidthMM: return m_size.width() * 254 / 960;
      case PdmHeightMM: return m_size.height() * 254 / 960;
      case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
      case PdmDepth: return 32;
      case PdmNumColors: return INT_MAX;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
    }
    return 0;
  }

 private:
  class Engine : public QPaintEngine {
   public:
    Engine() : QPaintEngine(AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    Type type() const override { return User; }
    void updateState(const QPaintEngineState& state) override {
      if (state.state() & DirtyPen) pen = state.pen();
      if (state.state() & DirtyTransform) transform = state.transform();
    }
    void drawTextItem(const QPointF& at, const QTextItem& item) override {
      const QFontMetricsF metrics(item.font());
      const QRectF place(at.x(), at.y() - metrics.ascent(), item.width(), metrics.ascent() + metrics.descent());
      texts.push_back({item.text(), pen.color(), transform.mapRect(place)});
    }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    void drawRects(const QRectF*, int) override {}
    void drawRects(const QRect*, int) override {}
    void drawLines(const QLineF*, int) override {}
    void drawLines(const QLine*, int) override {}
    void drawEllipse(const QRectF&) override {}
    void drawEllipse(const QRect&) override {}
    void drawPoints(const QPointF*, int) override {}
    void drawPoints(const QPoint*, int) override {}

    QPen pen;
    QTransform transform;
    std::vector<DrawnText> texts;
  };

  QSize m_size;
  mutable Engine m_engine;
};

// The texts measured on a page: every label's, the login tabs' titles, the fields' texts or, when
// empty, their hints, and the combo boxes' shown texts.
QList<QWidget*> measuredWidgets(QWidget* page) {
  QList<QWidget*> out;
  for (QWidget* widget : page->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(page)) continue;
    if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty()) out << widget;
    if (qobject_cast<QTabBar*>(widget)) out << widget;
    if (auto* field = qobject_cast<QLineEdit*>(widget); field && !(field->displayText() + field->placeholderText()).isEmpty())
      out << widget;
    if (auto* box = qobject_cast<QComboBox*>(widget); box && !box->currentText().isEmpty() && !box->isEditable()) out << widget;
  }
  return out;
}

QString nameOf(const QWidget* widget) {
  if (qobject_cast<const QTabBar*>(widget)) return widget->parentWidget()->objectName() + QStringLiteral("/tab");
  if (auto* field = qobject_cast<const QLineEdit*>(widget)) {
    // An editable combo box's field is named by its box.
    const QString name = widget->objectName().isEmpty() ? widget->parentWidget()->objectName() : widget->objectName();
    return name + (field->text().isEmpty() ? QStringLiteral("/hint") : QStringLiteral("/text"));
  }
  return widget->objectName();
}

// A field's text and hint, or a combo box's shown item's text, taken out while the page is drawn
// without them (the field's or box's own background stays: it is what the text is read against).
// A focused field's text cursor would stand where its text was: read-only, it draws none.
class TextTakenOut {
 public:
  explicit TextTakenOut(QWidget* widget) {
    if ((m_field = qobject_cast<QLineEdit*>(widget))) {
      const QSignalBlocker quiet(m_field);
      m_text = m_field->text();
      m_hint = m_field->placeholderText();
      m_readOnly = m_field->isReadOnly();
      m_field->setText(QString());
      m_field->setPlaceholderText(QString());
      m_field->setReadOnly(true);
    } else if ((m_box = qobject_cast<QComboBox*>(widget))) {
      const QSignalBlocker quiet(m_box);
      m_text = m_box->currentText();
      m_box->setItemText(m_box->currentIndex(), QString());
    }
  }
  ~TextTakenOut() {
    if (m_field) {
      const QSignalBlocker quiet(m_field);
      m_field->setReadOnly(m_readOnly);
      m_field->setText(m_text);
      m_field->setPlaceholderText(m_hint);
    } else if (m_box) {
      const QSignalBlocker quiet(m_box);
      m_box->setItemText(m_box->currentIndex(), m_text);
    }
  }
  bool tookOut() const { return m_field || m_box; }

 private:
  QLineEdit* m_field = nullptr;
  QComboBox* m_box = nullptr;
  QString m_text, m_hint;
  bool m_readOnly = false;
};

// The page drawn without the measured texts: labels and tab bars made invisible (so what is behind
// them shows), the fields' and combo boxes' texts taken out.
QImage behindTheTexts(QWidget* page, const QList<QWidget*>& measured) {
  std::vector<std::unique_ptr<TextTakenOut>> takenOut;
  QList<QWidget*> hidden;
  for (QWidget* widget : measured) {
    auto text = std::make_unique<TextTakenOut>(widget);
    if (text->tookOut()) {
      takenOut.push_back(std::move(text));
      continue;
    }
    auto* invisible = new QGraphicsOpacityEffect(widget);
    invisible->setOpacity(0);
    widget->setGraphicsEffect(invisible);
    hidden << widget;
  }
  QImage image(page->size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  page->render(&image);
  for (QWidget* widget : hidden) widget->setGraphicsEffect(nullptr);
  return image;
}

struct TextContrast {
  QString name;
  QString text;
  double lowest;  // over every pixel behind the text
};

// Each measured text drawn on the page: the lowest contrast of its ink (laid over the pixel, when
// the ink is partly transparent) against the pixels behind the text's own rectangle.
std::vector<TextContrast> textContrasts(QWidget* page) {
  const QList<QWidget*> measured = measuredWidgets(page);
  std::vector<std::pair<QWidget*, DrawnText>> texts;
  for (QWidget* widget : measured) {
    widget->ensurePolished();
    TextRecorder recorder(widget->size());
    widget->render(&recorder);
    for (const DrawnText& text : recorder.texts())
      if (!text.text.trimmed().isEmpty()) texts.emplace_back(widget, text);
  }
  const QImage behind = behindTheTexts(page, measured);
  std::vector<TextContrast> out;
  for (const auto& [widget, text] : texts) {
    const QRect place = text.place.toAlignedRect().translated(widget->mapTo(page, QPoint()));
    const QRect area = place.intersected(behind.rect());
    const double alpha = text.ink.alphaF();
    double lowest = 1e9;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor back = behind.pixelColor(x, y);
        const QColor ink = QColor::fromRgbF(text.ink.redF() * alpha + back.redF() * (1 - alpha),
                                            text.ink.greenF() * alpha + back.greenF() * (1 - alpha),
                                            text.ink.blueF() * alpha + back.blueF() * (1 - alpha));
        lowest = std::min(lowest, contrast(ink.rgb(), back.rgb()));
      }
    }
    if (area.isEmpty()) continue;  // drawn outside the page
    out.push_back({nameOf(widget), text.text, lowest});
  }
  return out;
}

class WindowPages : public Gallery {
 protected:
  void TearDown() override {
    close();
    Gallery::TearDown();
  }

  void close() {
    setWindowMessageSink(nullptr);
    window.reset();
    window_test::posted();
    window_test::resetPop();
    gui_test::flushDeletes();
  }

  // The window in this test's language, connected and then failed, as the engine reports it.
  void open(const Language& language) {
    const char* keys[] = {"zh_cn", "zh_tc", "en_uk"};
    window_test::prepareSettings({{"language", std::string(keys[language.index])}});
    window = std::make_unique<LoginWin>();
    window_test::wire(*window);
    window->splashTimer()->stop();
    window->show();
    pop.customerTitle = "Acme Networks";
    pop.cur_countryCode = "CN";
    pop.cur_country = "中国";
    pop.cur_province = "上海";
    pop.cur_city = "上海";
    window->connectBtnClickedGoon(1000);
    ASSERT_TRUE(window_test::notify(1020));
  }

  std::unique_ptr<LoginWin> window;
};

// The window's views that show texts: the login page with either tab, the connected page
// connected and failed, and the pages of the information menu (settings also after a change, which
// marks its note).
struct View {
  const char* name;
  int page;
  std::function<void(LoginWin&)> prepare;
  bool overPage = false;  // measured over the whole form: the view shows a notice above the page
};

UploadStatus* uploadCard(LoginWin& w) { return w.findChild<UploadStatus*>(); }

TEST_P(WindowPages, TextsReadAtAContrastOfAtLeastFourAndAHalf) {
  const Language& language = GetParam();
  const View views[] = {
      {"login_password", 1, [](LoginWin& w) { w.form()->tabWidget->setCurrentIndex(0); }},
      {"login_sms", 1, [](LoginWin& w) { w.form()->tabWidget->setCurrentIndex(2); }},
      {"connected", 2, nullptr},
      {"failed", 2, [](LoginWin&) { ASSERT_TRUE(window_test::notify(1023, 1)); }},
      {"about", 3, nullptr},
      {"about_upload_running", 3, [](LoginWin& w) { uploadCard(w)->showRunning(); }},
      {"about_upload_sent", 3, [](LoginWin& w) { uploadCard(w)->showResult(200); }},
      {"about_upload_unreachable", 3, [](LoginWin& w) { uploadCard(w)->showResult(0); }},
      {"about_upload_refused", 3, [](LoginWin& w) { uploadCard(w)->showResult(500); }},
      {"about_upload_nothing", 3, [](LoginWin& w) { uploadCard(w)->showNothingToSend(); }},
      {"exit_waits", 1,
       [](LoginWin& w) {
         w.setEnabled(false);  // as while the window quits
         w.showExitWaitsForTip();
       },
       true},
      {"settings", 4, nullptr},
      {"settings_changed", 4, [](LoginWin& w) { w.form()->radioButton_tcp->click(); }},
      {"routes", 5, nullptr},
      {"access_control", 6, nullptr},
      {"network_status", 7, nullptr},
  };
  QFile figures(galleryDir() + "/contrast_" + language.name + ".txt");
  ASSERT_TRUE(figures.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text));
  auto measure = [&](QWidget* page, const char* theme, const char* view) {
    page->grab().save(galleryDir() + QStringLiteral("/window_%1_%2_%3.png").arg(view, theme, language.name));
    for (const TextContrast& text : textContrasts(page)) {
      figures.write(QStringLiteral("%1 %2 %3 %4 \"%5\"\n")
                        .arg(theme, view, text.name)
                        .arg(text.lowest, 0, 'f', 2)
                        .arg(text.text)
                        .toUtf8());
      EXPECT_GE(text.lowest, 4.5) << text.name.toStdString() << " \"" << text.text.toStdString() << "\"";
    }
  };
  for (const char* theme : {"default", "marbeck"}) {
    for (const View& view : views) {
      SCOPED_TRACE(testing::Message() << theme << " " << view.name);
      ASSERT_NO_FATAL_FAILURE(open(language));
      // The customer theme's look and texts without making it the process's theme (that never goes
      // back).
      if (std::string(theme) == "marbeck") {
        custom_style_manager::marbeck_qss(window->form());
        custom_style_manager::marbeck_textchange(window->form());
      }
      if (view.prepare) {
        ASSERT_NO_FATAL_FAILURE(view.prepare(*window));
      }
      window->form()->stackedWidget->setCurrentIndex(view.page);
      QCoreApplication::processEvents();
      measure(view.overPage ? window->form()->centralwidget : window->form()->stackedWidget->currentWidget(), theme,
              view.name);
      close();
    }
    // The code dialog as the window lays it over its form, with the SMS method chosen (its "sent"
    // line shows) and two digits typed.
    SCOPED_TRACE(testing::Message() << theme << " code_dialog");
    ASSERT_NO_FATAL_FAILURE(open(language));
    auto* dialog = new CVerifyCode(std::string(theme) == "marbeck" ? "marbeck" : "", window.get());
    dialog->setGeometry(window->form()->centralwidget->rect());
    dialog->show();
    dialog->findChild<QComboBox*>("comboBox")->setCurrentIndex(1);
    dialog->box(1)->setText("1");
    dialog->box(2)->setText("2");
    QCoreApplication::processEvents();
    measure(dialog, theme, "code_dialog");
    close();
  }
}

// What shows something of its own: texts, buttons, boxes, tables, and widgets styled with a picture.
// (Plain containers may reach past the page where nothing of theirs is drawn.)
bool drawsItself(const QWidget* widget) {
  return qobject_cast<const QLabel*>(widget) || qobject_cast<const QAbstractButton*>(widget) ||
         qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractItemView*>(widget) ||
         !widget->styleSheet().isEmpty();
}

// Every widget shown on pages 1 to 7 that draws something lies whole inside each of its parents up
// to the page, and every label's text fits its label.
TEST_P(WindowPages, EveryPageShowsItsWidgetsWholeAndItsTextsUncut) {
  ASSERT_NO_FATAL_FAILURE(open(GetParam()));
  Ui::LoginWin* ui = window->form();
  for (int index = 1; index <= 7; ++index) {
    ui->stackedWidget->setCurrentIndex(index);
    QCoreApplication::processEvents();
    QWidget* page = ui->stackedWidget->currentWidget();
    page->grab().save(galleryDir() + QStringLiteral("/page%1_%2.png").arg(index).arg(GetParam().name));
    for (QWidget* widget : page->findChildren<QWidget*>()) {
      if (!widget->isVisibleTo(page) || widget->isWindow() || !drawsItself(widget)) continue;
      const std::string name = widget->objectName().toStdString();
      for (QWidget* parent = widget->parentWidget(); parent && parent != page->parentWidget(); parent = parent->parentWidget()) {
        const QRect inParent(widget->mapTo(parent, QPoint()), widget->size());
        // A pixel of slack: the close buttons are one pixel taller than their row, which cuts nothing
        // of their 14 px icon.
        EXPECT_TRUE(parent->rect().adjusted(0, 0, 0, 1).contains(inParent))
            << "page " << index << ": " << name << " runs past " << parent->objectName().toStdString();
      }
      auto* label = qobject_cast<QLabel*>(widget);
      if (!label || label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
      const int flags = static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
      const QRect text = label->fontMetrics().boundingRect(label->contentsRect(), flags, label->text());
      EXPECT_TRUE(label->contentsRect().contains(text))
          << "page " << index << ": " << name << " cuts \"" << label->text().toStdString() << "\"";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowPages, testing::ValuesIn(kLanguages),
                         [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Languages, Gallery, testing::ValuesIn(kLanguages),
                         [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.name); });

}  // namespace
