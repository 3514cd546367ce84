/*
 * Builds the dialling-prefix box and its popup list. The constructor sets the default text and
 * sends the list file's path to a ReadThread running on a separate thread. That thread parses the
 * JSON array into CountryInfo entries and sends them back. createView then runs once: it builds an
 * ItemView with one ItemEditor widget per entry, installs it as the box's model and view, and
 * stops the reader. Until then the box shows only its default text, and a language chosen
 * meanwhile is kept so the list is built in it.
 */
#include "widgets/country_combobox.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFrame>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScrollBar>
#include <QStandardItemModel>

#include "ui_item_editor.h"
#include "widgets/line_edits.h"

using YBEX_SPACE::CountryInfo;
using YBEX_SPACE::CountryInfoArray;
using YBEX_SPACE::LanguageType;

namespace {
// The item data role that holds each row's CountryInfo; setText reads it back.
constexpr int kEntryRole = Qt::UserRole + 1;

// A function-local static, so the override exists before any box is built; empty means the default
// file.
QString& listPathOverride() {
  static QString path;
  return path;
}

QString listPath() {
  if (!listPathOverride().isEmpty()) return listPathOverride();
  return QCoreApplication::applicationDirPath() + QStringLiteral("/prefixSorted.json");
}
}  // namespace

void CountryCombobox::setListPath(const QString& path) { listPathOverride() = path; }

ItemEditor::ItemEditor(int maxLen, QWidget* parent) : QWidget(parent), ui(new Ui::ItemEditor), m_maxLen(maxLen) {
  ui->setupUi(this);
}

ItemEditor::~ItemEditor() { delete ui; }

// Only the name follows the language; the prefix label is always "+" and the prefix, so "86" shows
// as "+86".
void ItemEditor::changeEditorData(const LanguageType& type) {
  switch (type) {
    case YBEX_SPACE::CN: ui->label->setText(m_value.cn_name); break;
    case YBEX_SPACE::CN_TC: ui->label->setText(m_value.cntc_name); break;
    case YBEX_SPACE::EN: ui->label->setText(m_value.en_name); break;
  }
  ui->label_2->setText(QStringLiteral("+") + m_value._prefix);
}

QString ItemEditor::nameText() const { return ui->label->text(); }
QString ItemEditor::prefixText() const { return ui->label_2->text(); }

ItemView::ItemView(const CountryInfoArray& items, const LanguageType& type, QWidget* parent)
    : QListView(parent), m_itemModel(new QStandardItemModel()), m_items(items), m_initType(type) {
  // The model is created without a parent and freed in the destructor; the editors are children of
  // the view.
  setModel(m_itemModel);
  // Each entry becomes an item carrying the CountryInfo under kEntryRole, with an ItemEditor shown
  // over it as its index widget; m_itemArray keeps the editors in row order.
  for (const CountryInfo& entry : m_items) {
    auto* item = new QStandardItem();
    item->setData(QVariant::fromValue(entry), kEntryRole);
    m_itemModel->appendRow(item);
    auto* editor = new ItemEditor(250, this);
    editor->setEditorData(entry);
    editor->changeEditorData(m_initType);
    item->setSizeHint(QSize(editor->sizeHint().width(), 24));  // rows as high as their labels
    m_itemArray.push_back(editor);
    setIndexWidget(item->index(), editor);
  }
}

ItemView::~ItemView() { delete m_itemModel; }

// Relabels every row in place; the entries and the model are left as they are.
void ItemView::changeItemsText(const LanguageType& type) {
  for (ItemEditor* editor : m_itemArray) editor->changeEditorData(type);
}

// Runs on the reader thread.
void ReadThread::anlysJsonFile(const QString& fileName) {
  QFile file(fileName);
  // An unreadable file emits nothing, so createView never runs and the box keeps its default text.
  if (!file.open(QIODevice::ReadOnly)) return;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  CountryInfoArray entries;
  // A parse error yields an empty list, which is still sent.
  if (!doc.isNull() && error.error == QJsonParseError::NoError) {
    for (const QJsonValue& element : doc.array()) {  // a top-level object reads as an empty array
      // Non-object elements are skipped, and a missing key reads as an empty string:
      // {"prefix":"44"} gives an entry with no names.
      if (!element.isObject()) continue;
      const QJsonObject o = element.toObject();
      entries.append(CountryInfo(o.value("prefix").toString(), o.value("en").toString(), o.value("cn").toString(),
                                 o.value("cn_tc").toString()));
    }
  }
  file.close();
  emit sendResult(entries);
}

CountryCombobox::CountryCombobox(QWidget* parent)
    : QComboBox(parent), jsonPath(listPath()) {
  // CountryInfoArray travels in sendResult from the reader thread to this one over a queued
  // connection, so it is registered first.
  YBEX_SPACE::registerHttpKeyvalMap();
  qRegisterMetaType<CountryInfoArray>("YBEX_SPACE::CountryInfoArray");
  // Editable so the box can show any text, read-only so the user cannot type; clicks on the line
  // edit open the popup once the list exists.
  setEditable(true);
  m_lineEdit = new ComLineEdit(this);
  setLineEdit(m_lineEdit);
  m_lineEdit->setReadOnly(true);
  // The default area code stands from the start: also while the list is read, and for good when
  // there is no list to read.
  setEditText(initContent);
  // Turns off the combo-box opening animation for the whole application.
  QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);

  // The worker has no parent so it can move to m_thread. anlysJsonFile therefore runs on that
  // thread, and sendResult comes back queued to createView on this one.
  m_worker = new ReadThread();
  m_worker->moveToThread(&m_thread);
  m_thread.start(QThread::InheritPriority);
  connect(this, &CountryCombobox::startRead, m_worker, &ReadThread::anlysJsonFile);
  connect(m_worker, &ReadThread::sendResult, this, &CountryCombobox::createView);
  // Emitted only after both connections exist, so the result cannot be missed.
  emit startRead(jsonPath);
}

CountryCombobox::~CountryCombobox() {
  // The reader stops before the view is deleted; stopReader does nothing when createView has
  // already stopped it.
  stopReader();
  delete m_itemView;
}

void CountryCombobox::stopReader() {
  if (!m_worker) return;
  // Disconnecting first means no later sendResult reaches this box; the worker is deleted only
  // after its thread has ended.
  disconnect(this, &CountryCombobox::startRead, m_worker, nullptr);
  disconnect(m_worker, nullptr, this, nullptr);
  m_thread.quit();
  m_thread.wait();
  delete m_worker;
  m_worker = nullptr;
}

void CountryCombobox::getPtr(QWidget* mainwindow, QWidget* upWidget) {
  m_mainwindow = mainwindow;
  up_widget = upWidget;
}

void CountryCombobox::createView(CountryInfoArray entries) {
  // Runs once; a second result is ignored.
  if (m_itemView) return;
  m_infoArray = std::move(entries);
  // The first QFrame child, if there is one, is taken as the popup's frame, and its width sets the
  // list's width.
  m_popup = findChild<QFrame*>();
  if (m_popup) m_popup->setMinimumWidth(260);
  m_itemView = new ItemView(m_infoArray, m_initType);
  if (m_popup) m_itemView->setFixedWidth(m_popup->width());
  // The items carry only the CountryInfo, so the box's text comes from setText, not from the
  // items.
  setModel(m_itemView->getModel());
  setView(m_itemView);
  setMaxVisibleItems(10);
  // These connections are made only now, so setText and textChange never run before the list
  // exists.
  connect(this, SIGNAL(currentIndexChanged(int)), this, SLOT(setText(int)));
  connect(this, &QComboBox::currentTextChanged, this, &CountryCombobox::textChange);
  connect(m_lineEdit, &ComLineEdit::clicked, this, &CountryCombobox::showPopup);
  // The row the box's text names is the current one, so that the open list highlights it and
  // choosing any other row, the first included, changes the text.
  setCurrentIndex(rowOfText(initContent));
  // initContent is put back whatever setting the index did to the text; when no row matches, the
  // index is -1, which setText ignores.
  setEditText(initContent);
  // The view's top-level window is the popup: frameless, without a shadow, with a see-through
  // background.
  if (QWidget* window = m_itemView->window()) {
    window->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setCursor(Qt::PointingHandCursor);
  }
  m_itemView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The list is read only once, so the reader thread ends here.
  stopReader();
  emit listReady();
}

// Negative indexes (no row chosen) and calls before the list exists are ignored. The chosen prefix
// becomes initContent, so clearing the text later brings back the last choice.
void CountryCombobox::setText(int _idx) {
  if (!m_itemView || _idx < 0) return;
  const CountryInfo entry = m_itemView->getModel()->index(_idx, 0).data(kEntryRole).value<CountryInfo>();
  setEditText(QStringLiteral("+") + entry._prefix);
  initContent = currentText();
}

// A linear search, so among entries that share a prefix the first wins; before the list is built
// it always returns -1.
int CountryCombobox::rowOfText(const QString& text) const {
  for (int row = 0; row < m_infoArray.size(); ++row)
    if (QStringLiteral("+") + m_infoArray[row]._prefix == text) return row;
  return -1;
}

void CountryCombobox::textChange(const QString& _text) {
  // The box never stays empty: an empty text falls back to initContent.
  if (_text.isEmpty()) setEditText(initContent);
}

void CountryCombobox::initListTexts(const LanguageType& type) {
  // Compared with the language the list was built in, or the last one remembered before it was
  // built; the same language changes nothing.
  if (type != m_initType) changeListTexts(type);
}

void CountryCombobox::changeListTexts(int _type) {
  const auto type = static_cast<LanguageType>(_type);
  // Before the list exists, remember the language: the list is built in it.
  if (!m_itemView) {
    m_initType = type;
    return;
  }
  m_itemView->changeItemsText(type);
}

// Places the popup 30 pixels right of the main window's position plus upWidget's, and one popup
// height below: a window at (100, 200), upWidget at (40, 300) and a height of 150 give (170, 650).
// Without all three pointers, the popup stays where QComboBox put it.
void CountryCombobox::showPopup() {
  QComboBox::showPopup();
  if (m_popup && m_mainwindow && up_widget)
    m_popup->move(m_mainwindow->pos() + up_widget->pos() + QPoint(30, m_popup->height()));
}
