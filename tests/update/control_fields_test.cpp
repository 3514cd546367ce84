// The control fields of a package as the installer reads them: plain "Name: value" lines only, each
// name once; continuation lines only where dpkg's database has them (a package's description).
#include <string>

#include <gtest/gtest.h>

#include "update/control_fields.h"

namespace {

// Each case feeds one text to parse with its folded flag: the same kind of continuation line fails
// without the flag and passes with it in the description case. Names match regardless of case, so
// Package followed by package counts as one name given twice.
TEST(ControlFields, OnlyPlainFieldsEachNamedOnce) {
  const struct {
    const char* name;
    const char* text;
    bool folded;  // continuation lines allowed
    bool read;
    const char* why;  // the beginning of it
  } cases[] = {
      {"the asked fields", "Package: edge-client\nVersion: 2.10.3\nArchitecture: amd64\n", false, true, ""},
      {"a status entry with its description", "Package: edge-client\nStatus: install ok installed\nDescription: a\n more\n .\n", true,
       true, ""},
      {"a folded value", "Package: edge-client\nVersion: 2.10.3\n evil\nArchitecture: amd64\n", false, false, "a continuation line"},
      {"a field named twice", "Package: edge-client\nVersion: 2.10.3\nPackage: edge-update-other\n", false, false,
       "the field Package is named twice"},
      {"named twice in another case", "Package: edge-client\npackage: edge-update-other\n", true, false, "the field package is named twice"},
      {"a line that is no field", "Package: edge-client\ngarbage\nVersion: 2.10.3\n", false, false, "a line that is not a field"},
      {"a name with a blank", "Package : edge-client\n", false, false, "a line that is not a field"},
      {"a second paragraph", "Package: edge-client\n\nPackage: edge-update-other\n", true, false, "a second paragraph"},
      {"a continuation before any field", " more\nPackage: edge-client\n", true, false, "a continuation line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QMap<QByteArray, QByteArray> fields;
    QString why;
    EXPECT_EQ(control_fields::parse(c.text, c.folded, fields, why), c.read) << why.toStdString();
    // rfind from position 0 can only match at the start, so it returns 0 exactly when why begins
    // with c.why, and always for an empty c.why. The successful cases therefore pass whatever why
    // holds.
    EXPECT_EQ(why.toStdString().rfind(c.why, 0), 0u) << why.toStdString();
  }
  QMap<QByteArray, QByteArray> fields;
  QString why;
  // The value "  2.10.3 " comes back as "2.10.3" and Package is found under "package": parse
  // strips the blanks around a value and keys the map by the name in lower case.
  ASSERT_TRUE(control_fields::parse("Package: edge-client\nVersion:  2.10.3 \nArchitecture: amd64\n", false, fields, why));
  EXPECT_EQ(fields.size(), 3);
  EXPECT_EQ(fields.value("package"), "edge-client");
  EXPECT_EQ(fields.value("version"), "2.10.3");
}

// By these cases a status counts as left in part when its state is a half-done one (unpacked,
// half-configured, triggers awaited or pending) or it carries reinstreq. Installed, config-files
// and an empty status do not.
TEST(ControlFields, AStatusLeftInPart) {
  const struct {
    const char* status;
    bool inPart;
  } cases[] = {
      {"install ok installed", false},   {"deinstall ok config-files", false}, {"install ok half-installed", true},
      {"install ok unpacked", true},     {"install ok half-configured", true}, {"install ok triggers-awaited", true},
      {"install ok triggers-pending", true}, {"install reinstreq installed", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(control_fields::leftInPart(c.status), c.inPart) << c.status;
}

}  // namespace
