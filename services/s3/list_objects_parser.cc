#include "services/s3/list_objects_parser.h"

#include <QByteArray>
#include <QTimeZone>
#include <QXmlStreamReader>
#include <charconv>

#include "core/infra/logger.h"
#include "core/net/log_masking.h"

namespace s3 {
namespace {

// Two to four decimal digits at |at|; -1 when they are not digits.
int Digits(const QStringRef& text, int at, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const ushort c = text.at(at + i).unicode();
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// ISO 8601 with milliseconds. What S3 servers send, "2026-12-13T09:15:02.000Z"
// (or without the fraction), is read directly; any other spelling goes
// through Qt's parser.
QDateTime ParseDate(const QStringRef& text) {
  const int size = text.size();
  if ((size == 20 || size == 24) && text.at(4) == '-' && text.at(7) == '-' &&
      text.at(10) == 'T' && text.at(13) == ':' && text.at(16) == ':' &&
      text.at(size - 1) == 'Z' && (size == 20 || text.at(19) == '.')) {
    const int year = Digits(text, 0, 4);
    const int month = Digits(text, 5, 2);
    const int day = Digits(text, 8, 2);
    const int hour = Digits(text, 11, 2);
    const int minute = Digits(text, 14, 2);
    const int second = Digits(text, 17, 2);
    const int millis = size == 24 ? Digits(text, 20, 3) : 0;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, millis);
    if (year >= 0 && month >= 0 && day >= 0 && hour >= 0 && minute >= 0 && second >= 0 &&
        millis >= 0 && date.isValid() && time.isValid()) {
      return QDateTime(date, time, Qt::UTC);
    }
    return QDateTime();
  }
  return QDateTime::fromString(text.toString(), Qt::ISODateWithMs);
}

// The reader's text of the element it stands on, up to its end.
QString ElementText(QXmlStreamReader* reader) {
  return reader->readElementText(QXmlStreamReader::SkipChildElements);
}

}  // namespace

bool S3ObjectInfo::IsValid() const {
  return !key.isEmpty() && lastModified.isValid() && !etag.isEmpty() && sizeValid;
}

QString S3ObjectInfo::ToString() const {
  return QStringLiteral("'%1', %2, '%3', %4")
      .arg(key, lastModified.toString(Qt::ISODateWithMs), etag, QString::number(size));
}

HashS3 HashFromETag(std::string_view etag) {
  HashS3 hash;
  if (etag.size() == 34 && etag.front() == '"' && etag.back() == '"') {
    bool hex = true;
    for (char c : etag.substr(1, 32)) {
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (hex) {
      hash.md5 = HashBase<16>::FromHexString(etag.substr(1, 32));
      return hash;
    }
  }
  hash.etag = std::string(etag);
  return hash;
}

HashS3 S3ObjectInfo::Hash() const { return HashFromETag(etag.toStdString()); }

FileSystem::FileProperties S3ObjectInfo::Properties() const {
  const int64_t seconds = lastModified.toSecsSinceEpoch();
  return FileSystem::FileProperties(SomeHash(Hash()), 0, size,
                                    static_cast<uint64_t>(seconds < 0 ? 0 : seconds), false);
}

S3ObjectInfo ReadObjectInfo(QXmlStreamReader* reader) {
  S3ObjectInfo info;
  while (!reader->atEnd()) {
    const QXmlStreamReader::TokenType token = reader->readNext();
    if (token == QXmlStreamReader::Invalid) break;
    if (token == QXmlStreamReader::EndElement && reader->name() == QLatin1String("Contents")) {
      break;
    }
    if (token != QXmlStreamReader::StartElement) continue;
    const QStringRef name = reader->name();
    if (name == QLatin1String("Key")) {
      QString key = ElementText(reader);
      int slashes = 0;
      while (slashes < key.size() && key.at(slashes) == '/') ++slashes;
      info.key = key.mid(slashes);
    } else if (name == QLatin1String("Size")) {
      const QByteArray text = ElementText(reader).toLatin1();
      uint64_t size = 0;
      const char* end = text.constData() + text.size();
      const auto [ptr, error] = std::from_chars(text.constData(), end, size);
      if (text.isEmpty() || error != std::errc() || ptr != end) {
        KLOG(Fatal) << "Failed to parse size of object";
        info.sizeValid = false;
      } else {
        info.size = size;
      }
    } else if (name == QLatin1String("ETag")) {
      info.etag = ElementText(reader).toLower();
    } else if (name == QLatin1String("LastModified")) {
      const QString text = ElementText(reader);
      info.lastModified = ParseDate(QStringRef(&text));
    } else {
      reader->skipCurrentElement();
    }
  }
  return info;
}

FileSystem::Result ParseListObjectsPage(const std::string& answer,
                                        const ContentsCallback& on_contents,
                                        const PrefixCallback& on_prefix, QString* next_token) {
  next_token->clear();
  QXmlStreamReader reader(QByteArray::fromRawData(answer.data(), static_cast<int>(answer.size())));
  // A page is data, not a document that may pull in others.
  reader.setNamespaceProcessing(true);
  bool in_result = false;
  bool in_prefixes = false;
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    if (token == QXmlStreamReader::Invalid) break;
    const QStringRef name = reader.name();
    if (token == QXmlStreamReader::StartElement) {
      if (!in_result) {
        if (name == QLatin1String("ListBucketResult")) in_result = true;
        continue;
      }
      if (in_prefixes) {
        if (name == QLatin1String("Prefix")) {
          const QString prefix = ElementText(&reader);
          if (on_prefix && !on_prefix(prefix)) {
            KLOG(Fatal) << "Failed to process next prefix, response: "
                        << log_masking::CapForLog(answer);
            return FileSystem::Fatal;
          }
        }
        continue;
      }
      if (name == QLatin1String("Contents")) {
        if (!on_contents(&reader)) {
          KLOG(Fatal) << "Failed to process next node, response: "
                      << log_masking::CapForLog(answer);
          return FileSystem::Fatal;
        }
      } else if (name == QLatin1String("NextContinuationToken")) {
        *next_token = ElementText(&reader);
      } else if (name == QLatin1String("CommonPrefixes")) {
        in_prefixes = true;
      }
    } else if (token == QXmlStreamReader::EndElement) {
      if (in_prefixes && name == QLatin1String("CommonPrefixes")) {
        in_prefixes = false;
      } else if (in_result && name == QLatin1String("ListBucketResult")) {
        in_result = false;
      }
    }
  }
  if (reader.hasError()) {
    KLOG(Fatal) << "Failed to parse xml from: " << log_masking::CapForLog(answer)
                << " \nerror: " << reader.errorString().toStdString();
    return FileSystem::Fatal;
  }
  return FileSystem::Succeeded;
}

}  // namespace s3
