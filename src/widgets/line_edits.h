// Line edits the forms place instead of QLineEdit: one carrying its field label, one taking digits
// only, one reporting clicks, and one leaving every key press to its parent.
#pragma once

#include <QLineEdit>
#include <QString>

class QRegularExpressionValidator;

class CBasicLineEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit CBasicLineEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}
  // The field's label in the interface language ("Enterprise ID", "Username" ...).
  void setType(QString type) { m_type = std::move(type); }
  QString getType() const { return m_type; }

 private:
  QString m_type;
  QObject* relatedControl = nullptr;
};

class CNumberLineEdit : public CBasicLineEdit {
  Q_OBJECT

 public:
  explicit CNumberLineEdit(QWidget* parent = nullptr);
  // The digits kept when the text last reached the maximum length.
  QString& getNumbers() { return m_numbers; }

 public slots:
  void storeNumbers();

 private:
  QString m_numbers;
  QRegularExpressionValidator* m_regExpValidator = nullptr;
};

class ComLineEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit ComLineEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// Neither inserts nor deletes on a key press: the key goes on, unaccepted, to the parent widget.
// Text pasted with the mouse (the X selection's middle click, the context menu's Paste, its only
// row) is not inserted either but handed on with `pasted`: the parent decides where it goes, as it
// does for the paste keys.
class MyLineEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit MyLineEdit(QWidget* parent = nullptr) : QLineEdit(parent), parentObj(parent) {}

 signals:
  void pasted(const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QWidget* parentObj;
};
