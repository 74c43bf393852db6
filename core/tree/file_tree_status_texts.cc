/*
 * Turns the file and folder status codes of the tree into translated messages for display. Each
 * text goes through Qt's translator under the "FileTree" context, so the Russian source strings
 * act as the lookup keys. Errors that can happen on either side get a location suffix chosen by
 * `in_cloud`. Statuses that depend on one side only, or on no side, carry no suffix. `kStatusOk`
 * and any value without a case of its own fall through to a generic error text.
 */
#include "core/tree/file_tree.h"

#include <QCoreApplication>

// ---------------------------------------------------------------- status texts

namespace {

// The source text is the translation key, so editing any literal below drops its existing
// translations until they are redone.
QString Tr(const char* text) { return QCoreApplication::translate("FileTree", text); }

// A leading space plus one of two translated location phrases, picked by `in_cloud`, meant to be
// appended to an error text.
QString Place(bool in_cloud) { return " " + Tr(in_cloud ? "в Veltra" : "на ПК"); }

}  // namespace

QString FileNode::StatusToString(FileStatus status, bool in_cloud) {
  switch (status) {
    case kDeleteError: return Tr("Ошибка удаления файла") + Place(in_cloud);
    case kRenameError: return Tr("Ошибка переименования файла") + Place(in_cloud);
    case kOpenError: return Tr("Ошибка открытия файла") + Place(in_cloud);
    // This error concerns the local copy only, so no location suffix is added.
    case kUpdateLocalError: return Tr("Ошибка обновления файла на ПК");
    case kCloseError: return Tr("Ошибка закрытия файла") + Place(in_cloud);
    case kUploadError:
      // Builds its own suffix from a separate pair of phrases instead of `Place`, so those phrases
      // are translated on their own.
      return Tr("Ошибка загрузки файла") + " " + Tr(in_cloud ? "в облако" : "на ПК");
    case kNoSpaceInCloud: return Tr("Недостаточно места в облаке");
    case kNoSpaceOnDisk: return Tr("Недостаточно места на диске");
    case kTooLarge: return Tr("Файл слишком большой");
    case kAccessDenied: return Tr("Доступ запрещён");
    case kContentBlocked: return Tr("Контент заблокирован");
    case kNameTooLong: return Tr("Слишком длинное название");
    case kPathTooLong: return Tr("Слишком длинный путь");
    case kBadName: return Tr("Имя содержит некорректные символы");
    case kSymlink: return Tr("Символические ссылки не могут быть синхронизированы");
    case kVirus:
      return Tr("Файл содержит вирус или потенциально нежелательное программное обеспечение");
    case kCaseConflict: return Tr("Файл с таким именем в другом регистре уже существует");
    case kFileAccessDenied: return Tr("Доступ к файлу запрещён");
    // A status of OK has no message of its own; it ends up with the generic error text below.
    case kStatusOk:
      break;
  }
  // Reached for `kStatusOk` and for any value the switch does not list.
  return Tr("Ошибка");
}
QString FolderNode::StatusToString(FolderStatus status, bool in_cloud) {
  switch (status) {
    case kDeleteError: return Tr("Ошибка удаления папки") + Place(in_cloud);
    case kRenameError: return Tr("Ошибка переименования папки") + Place(in_cloud);
    case kUpdateError:
    // Both update codes share one message.
    case kUpdateError2: return Tr("Ошибка обновления папки") + Place(in_cloud);
    case kCreateError: return Tr("Ошибка создания папки") + Place(in_cloud);
    case kReadonlyFolder: return Tr("Невозможно записать в папку, доступную только на чтение");
    case kNameTooLong: return Tr("Слишком длинное название");
    case kPathTooLong: return Tr("Слишком длинный путь");
    case kBadName: return Tr("Имя содержит некорректные символы");
    case kCyclicSymlink: return Tr("Циклическая символическая ссылка");
    case kSymlink: return Tr("Символические ссылки не могут быть синхронизированы");
    case kCaseConflict: return Tr("Папка с таким именем в другом регистре уже существует");
    case kAccessDenied: return Tr("Доступ к папке запрещён");
    // As with files, OK and unlisted values get the generic text.
    case kStatusOk:
      break;
  }
  return Tr("Ошибка");
}
