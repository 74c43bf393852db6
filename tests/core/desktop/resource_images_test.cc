// Images and the clipboard under Qt's offscreen platform (see
// desktop_test_main.cc). The images are files made by the test: a name
// without ":/" works as a resource path does.

#include "core/desktop/resource_images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmapCache>
#include <QProcess>
#include <cstdlib>

#include "tests/support/log_lines.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"

namespace {

using testing::ElementsAre;
using testing_env::Messages;

// Only log messages from this source file are compared.
constexpr char kSource[] = "resource_images.cc";

// Writes |base|.png (16x16 blue) and/or |base|@2x.png (32x32 red).
QString MakeImages(bool plain, bool doubled) {
  // Each call gets a new folder, so files from an earlier call never mix in.
  const QString base = QString::fromStdString(testing_env::MakeTempDir("images")) + "/logo";
  if (plain) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    EXPECT_TRUE(image.save(base + ".png"));
  }
  if (doubled) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::red);
    EXPECT_TRUE(image.save(base + "@2x.png"));
  }
  return base;
}

// Each image is one color, so one pixel tells which file a pixmap came from: blue for the plain
// file, red for @2x.
QRgb Color(const QPixmap& pixmap) { return pixmap.toImage().pixel(0, 0); }

TEST(ResourceImagesTest, IconHoldsTheVariantsThatLoad) {
  struct Case {
    bool plain;
    bool doubled;
    QList<QSize> sizes;
  } const kCases[] = {
      {true, true, {QSize(16, 16), QSize(32, 32)}},
      {true, false, {QSize(16, 16)}},
      {false, true, {QSize(32, 32)}},
      {false, false, {}},
  };
  // For example, with only @2x.png the icon lists a single 32x32 size, and with neither file the
  // icon is null.
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.plain << c.doubled);
    const QIcon icon = GetIconFromResouces(MakeImages(c.plain, c.doubled));
    EXPECT_EQ(c.sizes.isEmpty(), icon.isNull());
    EXPECT_EQ(c.sizes, icon.availableSizes());
  }
}

TEST(ResourceImagesTest, PixmapForThePixelRatio) {
  // Emptied first, so no pixmap cached by an earlier test can answer.
  QPixmapCache::clear();
  const QString both = MakeImages(true, true);
  // A ratio of 2 picks the @2x file at its 32x32 pixels, tagged with ratio 2.
  const QPixmap high = GetPixmapWithDPR(2.0, both);
  EXPECT_EQ(QSize(32, 32), high.size());
  EXPECT_EQ(2.0, high.devicePixelRatio());
  EXPECT_EQ(QColor(Qt::red).rgb(), Color(high));
  const QPixmap normal = GetPixmapWithDPR(1.0, both);
  EXPECT_EQ(QSize(16, 16), normal.size());
  EXPECT_EQ(1.0, normal.devicePixelRatio());
  EXPECT_EQ(QColor(Qt::blue).rgb(), Color(normal));

  // A device's ratio picks the same.
  QImage screen(8, 8, QImage::Format_ARGB32);
  // The ratio is taken from the paint device.
  screen.setDevicePixelRatio(2.0);
  EXPECT_EQ(QColor(Qt::red).rgb(), Color(GetPixmapWithDPR(&screen, both)));
  screen.setDevicePixelRatio(1.0);
  EXPECT_EQ(QColor(Qt::blue).rgb(), Color(GetPixmapWithDPR(&screen, both)));

  // Once loaded, both come from the cache.
  QFile::remove(both + ".png");
  QFile::remove(both + "@2x.png");
  EXPECT_EQ(QColor(Qt::red).rgb(), Color(GetPixmapWithDPR(2.0, both)));
  EXPECT_EQ(QColor(Qt::blue).rgb(), Color(GetPixmapWithDPR(1.0, both)));

  // Without an "@2x" variant the plain one serves a high ratio.
  const QPixmap fallback = GetPixmapWithDPR(2.0, MakeImages(true, false));
  // The plain 16x16 image is kept at ratio 1, not tagged 2.
  EXPECT_EQ(QSize(16, 16), fallback.size());
  EXPECT_EQ(1.0, fallback.devicePixelRatio());

  testing_env::LogWatch watch;
  const QString none = MakeImages(false, false);
  // Ratio 1.5 with no file at all gives a null pixmap and one warning naming the base path.
  EXPECT_TRUE(GetPixmapWithDPR(1.5, none).isNull());
  EXPECT_THAT(Messages(watch, kSource),
              ElementsAre("W Failed to find pixmap in resources: " + none.toStdString()));
}

TEST(ResourceImagesTest, PixelRatioCopyScalesTheRectangle) {
  QImage image(200, 100, QImage::Format_ARGB32);
  image.fill(Qt::white);
  image.setPixel(20, 30, qRgb(255, 0, 0));
  image.setPixel(39, 49, qRgb(0, 255, 0));
  image.setDevicePixelRatio(2.0);
  // The rectangle is in device-independent units: at ratio 2, (10, 15, 10, 10) covers pixels
  // 20..39 by 30..49, a 20x20 copy whose corners are the two colored pixels.
  const QImage copy = GetPixelRatioCopy(image, QRectF(10, 15, 10, 10));
  EXPECT_EQ(QSize(20, 20), copy.size());
  EXPECT_EQ(2.0, copy.devicePixelRatio());
  EXPECT_EQ(qRgb(255, 0, 0), copy.pixel(0, 0));
  EXPECT_EQ(qRgb(0, 255, 0), copy.pixel(19, 19));
}

TEST(ClipboardTest, TextComesInNfc) {
  QGuiApplication::clipboard()->setText(QString::fromUtf8("Cafe\xcc\x81 \xe2\x84\xab"));
  // e + combining acute composes; the Angstrom sign becomes A with ring.
  EXPECT_EQ("Caf\xc3\xa9 \xc3\x85", GetPasteboardString());
  QGuiApplication::clipboard()->clear();
  // An empty clipboard gives "".
  EXPECT_EQ("", GetPasteboardString());
}

// A process with a QCoreApplication only: run again as a child that has one.
TEST(ClipboardTest, WithoutAGuiApplication) {
  // In the child started below with this variable set, desktop_test_main makes a QCoreApplication,
  // so there is no clipboard and a warning is logged.
  if (std::getenv("KORVO_DESKTOP_TEST_NO_GUI") != nullptr) {
    testing_env::LogWatch watch;
    EXPECT_EQ("", GetPasteboardString());
    EXPECT_THAT(Messages(watch, kSource), ElementsAre("W Failed to get application clipboard."));
    return;
  }
  QProcess child;
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("KORVO_DESKTOP_TEST_NO_GUI", "1");
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // Reruns this binary filtered to this test alone; exit code 0 means the child's checks passed.
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=ClipboardTest.WithoutAGuiApplication"});
  // Fails if the child has not finished within 60 s.
  ASSERT_TRUE(child.waitForFinished(60000));
  EXPECT_EQ(0, child.exitCode()) << child.readAll().toStdString();
}

}  // namespace
