// The dialling list and the country table are generated from Debian's iso-codes and
// python3-phonenumbers and committed: running their scripts again must give the committed files
// byte for byte. Skipped where the packages are missing (scripts/setup.sh installs them).
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include "support/temp_dir.h"

namespace {

const char* const kPython = "/usr/bin/python3";

struct Generated {
  const char* name;
  const char* script;     // under tools/
  const char* committed;  // its output, under the project root
};

const Generated kGenerated[] = {
    {"DiallingList", "make_dialling_list.py", "resources/prefixSorted.json"},
    {"CountryTable", "make_country_table.py", "src/widgets/country_strings.cpp"},
};

// Runs the interpreter (no byte-code files left in the source tree); its exit code, -1 when it did
// not run to the end, with what it wrote on standard error.
int runPython(const QStringList& arguments, QString* errors = nullptr) {
  QProcess python;
  python.start(QString::fromLatin1(kPython), QStringList{"-B"} + arguments);
  if (!python.waitForFinished(120000) || python.exitStatus() != QProcess::NormalExit) return -1;
  if (errors) *errors = QString::fromLocal8Bit(python.readAllStandardError());
  return python.exitCode();
}

// What the scripts read: iso-codes' JSON and Chinese translations, and the phonenumbers module.
bool generatorInputsPresent() {
  return runPython({"-c",
                    "import gettext, phonenumbers\n"
                    "open('/usr/share/iso-codes/json/iso_3166-1.json').close()\n"
                    "open('/usr/share/iso-codes/json/iso_3166-3.json').close()\n"
                    "for d in ('iso_3166-1', 'iso_3166-3'):\n"
                    "    for l in ('zh_CN', 'zh_TW'):\n"
                    "        gettext.translation(d, '/usr/share/locale', [l])\n"}) == 0;
}

class GeneratedTables : public testing::TestWithParam<Generated> {};

TEST_P(GeneratedTables, ScriptReproducesTheCommittedFile) {
  if (!generatorInputsPresent()) {
    GTEST_SKIP() << kPython << " with iso-codes and python3-phonenumbers is needed to rerun the generators";
  }
  const Generated& generated = GetParam();
  edge_test::TempDir out("edge-generated");
  const std::string fresh = out.file("output");
  QString errors;
  ASSERT_EQ(0, runPython({QStringLiteral(EDGE_SOURCE_DIR "/tools/") + generated.script, QString::fromStdString(fresh)},
                         &errors))
      << errors.toStdString();
  const std::string committed = edge_test::readFile(std::string(EDGE_SOURCE_DIR "/") + generated.committed);
  ASSERT_FALSE(committed.empty());
  EXPECT_TRUE(edge_test::readFile(fresh) == committed)
      << generated.committed << " differs from what " << generated.script << " writes now; rerun it and commit";
}

INSTANTIATE_TEST_SUITE_P(Tables, GeneratedTables, testing::ValuesIn(kGenerated),
                         [](const testing::TestParamInfo<Generated>& info) { return std::string(info.param.name); });

}  // namespace
