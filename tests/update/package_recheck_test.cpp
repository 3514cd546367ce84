// The package is read again through its descriptor on a thread of its own: the window's thread
// serves its events meanwhile, and the answer names a package that changed.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTimer>

#include "support/temp_dir.h"
#include "update/package_recheck.h"

// The suite's name begins with "update" so that `ctest -R update` selects it.
namespace {

// Large enough that reading and hashing it take many turns of the event loop.
constexpr qint64 kPackageSize = 128LL * 1024 * 1024;

QByteArray sha256Of(const std::string& path) {
  QFile file(QString::fromStdString(path));
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) return {};
  return hash.result().toHex();
}

TEST(updatePackageRecheck, ReadsOffTheWindowsThreadAndNamesAChange) {
  edge_test::TempDir dir("edge-recheck");
  const std::string path = dir.file("package.deb");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kPackageSize), 0);
  ASSERT_EQ(::pwrite(fd, "package", 7, kPackageSize / 2), 7);
  const QByteArray digest = sha256Of(path);
  ASSERT_FALSE(digest.isEmpty());

  const struct {
    const char* name;
    qint64 size;
    QByteArray sha256;
    QString why;
  } cases[] = {
      {"the bytes checked", kPackageSize, digest, QString()},
      {"another digest", kPackageSize, QByteArray(64, 'a'),
       QStringLiteral("the package changed after its download")},
      {"another size", kPackageSize - 1, digest, QStringLiteral("the package changed after its download")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageRecheck recheck(fd, c.size, c.sha256);
    QSignalSpy finished(&recheck, &PackageRecheck::finished);
    // Turns of the window's event loop while the package is read.
    int turns = 0;
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, [&] {
      if (finished.isEmpty()) ++turns;
    });
    turn.start(0);
    recheck.start();
    EXPECT_TRUE(finished.isEmpty()) << "the answer came from within start()";
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_GT(turns, 0) << "the window's thread was held while the package was read";
    EXPECT_EQ(finished.first().first().toString(), c.why);
  }

  // A read still going when its owner goes stops there: the thread has ended once the owner has.
  {
    PackageRecheck recheck(fd, kPackageSize, digest);
    recheck.start();
  }
  ::close(fd);
}

}  // namespace
