// The dialling-prefix selector of the SMS login page: "+" and the prefix in the box, one row per
// entry of "prefixSorted.json" (program directory) in its popup, named in the interface language.
#pragma once

#include <vector>

#include <QComboBox>
#include <QListView>
#include <QThread>
#include <QWidget>

#include "widgets/DefInit.h"

class QStandardItemModel;
class ComLineEdit;

namespace Ui {
class ItemEditor;
}

// One row of the popup: the country's name and "+" with its prefix.
class ItemEditor : public QWidget {
  Q_OBJECT

 public:
  ItemEditor(int maxLen, QWidget* parent = nullptr);
  ~ItemEditor() override;
  void setEditorData(const YBEX_SPACE::CountryInfo& value) { m_value = value; }
  void changeEditorData(const YBEX_SPACE::LanguageType& type);
  QString nameText() const;
  QString prefixText() const;

 private:
  Ui::ItemEditor* ui;
  YBEX_SPACE::CountryInfo m_value;
  int m_maxLen;
};

class ItemView : public QListView {
  Q_OBJECT

 public:
  ItemView(const YBEX_SPACE::CountryInfoArray& items, const YBEX_SPACE::LanguageType& type, QWidget* parent = nullptr);
  ~ItemView() override;
  void changeItemsText(const YBEX_SPACE::LanguageType& type);
  QStandardItemModel* getModel() { return m_itemModel; }
  const std::vector<ItemEditor*>& rows() const { return m_itemArray; }

 private:
  QStandardItemModel* m_itemModel;
  std::vector<ItemEditor*> m_itemArray;
  YBEX_SPACE::CountryInfoArray m_items;
  YBEX_SPACE::LanguageType m_initType;
};

// Reads the dialling list on its own thread and hands the entries over in its signal.
class ReadThread : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void sendResult(YBEX_SPACE::CountryInfoArray entries);

 public slots:
  void anlysJsonFile(const QString& fileName);
};

class CountryCombobox : public QComboBox {
  Q_OBJECT

 public:
  explicit CountryCombobox(QWidget* parent = nullptr);
  ~CountryCombobox() override;

  void getPtr(QWidget* mainwindow, QWidget* upWidget);
  // The list file boxes built from now on read; empty means "prefixSorted.json" in the program
  // directory (tests point it at a folder of their own).
  static void setListPath(const QString& path);
  void initListTexts(const YBEX_SPACE::LanguageType& type);
  void showPopup() override;

  // For the window and the tests: the list once built (null while reading or without a file).
  ItemView* itemView() const { return m_itemView; }
  const YBEX_SPACE::CountryInfoArray& entries() const { return m_infoArray; }

 signals:
  void startRead(const QString& jsonPath);
  // The list has been built (after the reader's result).
  void listReady();

 public slots:
  void createView(YBEX_SPACE::CountryInfoArray entries);
  void setText(int _idx);
  void textChange(const QString& _text);
  void changeListTexts(int _type);

 private:
  void stopReader();
  // The first row whose "+" and prefix is `text`, or -1.
  int rowOfText(const QString& text) const;

  QWidget* m_mainwindow = nullptr;
  QWidget* up_widget = nullptr;
  ItemView* m_itemView = nullptr;
  QWidget* m_popup = nullptr;
  YBEX_SPACE::CountryInfoArray m_infoArray;
  YBEX_SPACE::LanguageType m_initType = YBEX_SPACE::CN;
  QString jsonPath;
  ReadThread* m_worker = nullptr;
  QThread m_thread;
  QString initContent = QStringLiteral("+86");
  ComLineEdit* m_lineEdit = nullptr;
};
