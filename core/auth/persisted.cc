/*
 * Reads persisted QVariant values back into std::string and stores secrets only in protected form.
 * InsertProtected adds an entry only when Protect's Token::Encrypt succeeded, so a failed
 * encryption leaves the map as it was.
 */
#include "core/auth/persisted.h"

#include <QString>

#include "core/auth/token.h"

namespace auth_persisted {

std::string BytesOf(const QVariant& value) {
  if (!value.isValid() || !value.canConvert<QByteArray>()) return std::string();
  const QByteArray bytes = value.toByteArray();
  // Sized by the byte count, so zero bytes inside the value are kept.
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

std::string TextOf(const QVariant& value) {
  if (!value.isValid() || !value.canConvert<QString>()) return std::string();
  return value.toString().toStdString();
}

QVariant Entry(const QVariant& stored, const char* name) {
  // Any other variant type, a hash or a list included, counts as a missing entry.
  if (stored.userType() != QMetaType::QVariantMap) return QVariant();
  return stored.toMap().value(QString::fromLatin1(name));
}

QByteArray Bytes(const std::string& value) {
  return QByteArray(value.data(), static_cast<int>(value.size()));
}

bool Protect(const std::string& plain, const std::string& key, QByteArray* sealed) {
  // Encrypt never gives an empty text for a secret it protected, not even
  // for an empty one: the empty text is its failure.
  *sealed = Bytes(Token::Encrypt(plain, key));
  return !sealed->isEmpty();
}

bool InsertProtected(QVariantMap* map, const char* name, const std::string& plain,
                     const std::string& key) {
  QByteArray sealed;
  if (!Protect(plain, key, &sealed)) return false;
  map->insert(QString::fromLatin1(name), sealed);
  return true;
}

}  // namespace auth_persisted
