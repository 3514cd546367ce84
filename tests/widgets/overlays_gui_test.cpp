// The busy overlay and the upload result popup.
#include <thread>

#include <gtest/gtest.h>

#include <QLabel>
#include <QMovie>
#include <QTest>

#include "widgets/connecting.h"
#include "widgets/upload_status.h"

namespace {

// The busy animation is already valid and running as soon as the overlay is constructed, before it
// is shown; setGifState only shows or hides widget_15.
TEST(ConnectingOverlay, AnimatesFromConstructionWhetherShownOrNot) {
  Connecting busy;
  ASSERT_NE(busy.movie(), nullptr);
  EXPECT_TRUE(busy.movie()->isValid());
  EXPECT_EQ(busy.movie()->state(), QMovie::Running);
  EXPECT_GT(busy.movie()->frameCount(), 1);
  busy.show();
  busy.setGifState(false);
  EXPECT_FALSE(busy.findChild<QWidget*>("widget_15")->isVisible());
  busy.setGifState(true);
  EXPECT_TRUE(busy.findChild<QWidget*>("widget_15")->isVisible());
}

TEST(UploadStatusPopup, PictureByCodeForOneSecond) {
  UploadStatus popup;
  // Code 200 picks the success picture and any other code, 0 and 403 included, picks the failure
  // picture.
  for (int code : {200, 0, 403}) {
    popup.Show(code);  // on the GUI thread: returns after the second, hidden again
    EXPECT_FALSE(popup.isVisible());
    EXPECT_EQ(popup.currentPicture(),
              code == 200 ? ":/images/upload_success.png" : ":/images/upload_failed.png");
    const QPixmap shown = popup.findChild<QLabel*>("label_connecting_pic")->pixmap();
    EXPECT_FALSE(shown.isNull());
  }
}

// Show runs on a plain thread here, while the test thread keeps processing events inside qWaitFor
// so the popup can appear and hide. The join comes before the flag is read, so the write to
// returned is finished by then.
TEST(UploadStatusPopup, ShowFromAnotherThreadWorksOnTheGuiThread) {
  UploadStatus popup;
  bool returned = false;
  std::thread upload([&] {
    popup.Show(500);
    returned = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return popup.isVisible(); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !popup.isVisible(); }, 5000));
  upload.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(popup.currentPicture(), ":/images/upload_failed.png");
}

}  // namespace
