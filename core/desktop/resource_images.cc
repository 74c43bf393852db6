/*
 * Loads PNG images from Qt resources at a device's pixel ratio and caches each pixmap in
 * QPixmapCache under its name plus "@1x" or "@2x". It also crops images by device-independent
 * rectangles and reads the clipboard text.
 */
#include "core/desktop/resource_images.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPaintDevice>
#include <QPixmapCache>

#include "core/infra/logger.h"
#include "core/text/encoding_utils.h"

QIcon GetIconFromResouces(const QString& name) {
  QIcon icon;
  for (const QString& file : {name + QStringLiteral(".png"), name + QStringLiteral("@2x.png")}) {
    QPixmap pixmap;
    if (pixmap.load(file)) icon.addPixmap(pixmap);
  }
  return icon;
}

QPixmap GetPixmapWithDPR(double ratio, QString name) {
  const bool high = ratio > 1.0;
  // The key follows the requested ratio, not the file that loads. At ratio 1.5 with no @2x file,
  // the plain pixmap is cached under "@2x", so later calls skip loading.
  const QString key = name + (high ? QStringLiteral("@2x") : QStringLiteral("@1x"));
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  if (high && pixmap.load(name + QStringLiteral("@2x.png"))) {
    pixmap.setDevicePixelRatio(2.0);
  } else if (pixmap.load(name + QStringLiteral(".png"))) {
    pixmap.setDevicePixelRatio(1.0);
  } else {
    KLOG(Fail) << "Failed to find pixmap in resources: " << QStrToStrFast(name);
    return QPixmap();
  }
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

QPixmap GetPixmapWithDPR(const QPaintDevice* device, const QString& name) {
  // A null device counts as ratio 1.
  return GetPixmapWithDPR(device != nullptr ? device->devicePixelRatioF() : 1.0, name);
}

QImage GetPixelRatioCopy(const QImage& image, const QRectF& rect) {
  const qreal ratio = image.devicePixelRatioF();
  // For example, at ratio 2 the rect (10,5,20,10) becomes the pixel rect (20,10,40,20).
  const QRectF pixels(rect.x() * ratio, rect.y() * ratio, rect.width() * ratio,
                      rect.height() * ratio);
  QImage copy = image.copy(pixels.toRect());
  copy.setDevicePixelRatio(ratio);
  return copy;
}

std::string GetPasteboardString() {
  // A QCoreApplication has no clipboard, and asking it for one would crash.
  QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr
                              ? QGuiApplication::clipboard()
                              : nullptr;
  if (clipboard == nullptr) {
    KLOG(Fail) << "Failed to get application clipboard.";
    return std::string();
  }
  return QStrToStr(clipboard->text());
}
