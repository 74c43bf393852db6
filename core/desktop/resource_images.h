#ifndef KORVO_CORE_DESKTOP_RESOURCE_IMAGES_H_
#define KORVO_CORE_DESKTOP_RESOURCE_IMAGES_H_

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <string>

#include "core/export.h"

class QPaintDevice;

// Images from the Qt resources at the screen's pixel ratio, and the
// clipboard. They need a QGuiApplication and its thread, as QPixmap and
// QClipboard do. |name| is a resource path without ".png" (":/assets/logo");
// its double-resolution variant is |name| + "@2x.png".

// An icon with the pixmaps |name| + ".png" and |name| + "@2x.png", each only
// when it loads.
KORVO_EXPORT QIcon GetIconFromResouces(const QString& name);
// The pixmap of |name| for a device of pixel ratio |ratio|: the "@2x" one
// above a ratio of 1 when there is one (its device pixel ratio set to 2),
// else the plain one. Kept in QPixmapCache. A null pixmap when neither loads.
KORVO_EXPORT QPixmap GetPixmapWithDPR(double ratio, QString name);
KORVO_EXPORT QPixmap GetPixmapWithDPR(const QPaintDevice* device, const QString& name);
// The part of |image| inside |rect|, |rect| being in device-independent
// pixels (scaled by the image's device pixel ratio); the copy keeps the ratio.
KORVO_EXPORT QImage GetPixelRatioCopy(const QImage& image, const QRectF& rect);
// The clipboard's text in Unicode normalization form C, as UTF-8; "" when the
// process has no QGuiApplication.
KORVO_EXPORT std::string GetPasteboardString();

#endif  // KORVO_CORE_DESKTOP_RESOURCE_IMAGES_H_
