/*
 * Tests the Settings wrapper around QSettings against real files in a per-test temporary
 * directory. Results are checked through Settings and also by reading the file with a plain
 * INI-format QSettings. The tests cover plain reads and writes, and email-dependent keys stored as
 * key + "_" + Base64 of the account email. They also cover cached keys that keep their value while
 * other objects change the store, and copying named keys with their account forms. The remaining
 * tests cover the write probe, read-only and damaged files, a store whose parent QObject is gone,
 * and one object shared by several threads.
 */
#include "core/settings/settings.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QByteArray>
#include <QObject>
#include <QSettings>
#include <QStringList>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings/settings_keys.h"
#include "tests/support/test_env.h"

namespace utils {

// Reaches the private reverse step, which only the application calls.
class SettingsTestPeer {
 public:
  // Passes the plain key and the account's email through unchanged. The tests build the dependent
  // key themselves so they can check where the value lands.
  static void ToIndependent(SettingsBase* settings, const QString& key,
                            const std::string& email) {
    settings->ChangeKeyFromEmailDependentToIndependent(key, email);
  }
};

}  // namespace utils

namespace {

using utils::Settings;
using utils::SettingsBase;

// Together these form the settings file path <dir>/config/<organization>/<application>.conf that
// FilePath rebuilds.
const char kOrganization[] = "Veltra";
const char kApplication[] = "Korvo";

// Builds the suffix that email-dependent keys carry: the email's bytes in Base64. Base64 output is
// ASCII, so the Latin-1 conversion loses nothing, but it may contain '+', '/' and '=' padding.
QString B64(const std::string& email) {
  return QString::fromLatin1(QByteArray::fromStdString(email).toBase64());
}

// Accounts whose Base64 form has padding, a '+', a '/' (a group separator for
// QSettings) and non-ASCII letters.
const char* const kEmails[] = {
    "user@example.com",
    "ivan.petrov@veltra.ru",
    "a?>b@x.io",
    "\xd1\x82\xd0\xb5\xd1\x81\xd1\x82@\xd0\xbf\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0.\xd1\x80\xd1\x84",
};

// Each test gets a fresh configuration directory: the user scope's native
// settings live in <dir>/config/Veltra/Korvo.conf.
class SettingsTest : public testing::Test {
 protected:
  // XDG_CONFIG_HOME and the native-format user path both point into the fresh directory, so no
  // test touches real configuration. The system scope gets its own empty subdirectory, so no
  // fallback values appear.
  void SetUp() override {
    dir_ = testing_env::MakeTempDir("settings");
    const std::string config = dir_ + "/config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(config));
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                       QString::fromStdString(dir_ + "/system"));
  }

  // Each call makes a new Settings object on the same file, so a test can act as several
  // independent writers on one store.
  std::shared_ptr<Settings> Open(const char* application = kApplication) {
    return std::make_shared<Settings>(QSettings::UserScope, kOrganization, application);
  }

  std::string FilePath(const char* application = kApplication) const {
    return dir_ + "/config/" + kOrganization + "/" + application + ".conf";
  }

  // The keys as stored, read by a plain QSettings on the file.
  QStringList StoredKeys(const char* application = kApplication) const {
    // A plain QSettings on the same path, with none of Settings' key mapping or caching, shows the
    // keys exactly as written to the file.
    QSettings raw(QString::fromStdString(FilePath(application)), QSettings::IniFormat);
    QStringList keys = raw.allKeys();
    // Sorted, so comparisons do not depend on the order that allKeys returns.
    keys.sort();
    return keys;
  }

  QVariant Stored(const QString& key, const char* application = kApplication) const {
    QSettings raw(QString::fromStdString(FilePath(application)), QSettings::IniFormat);
    return raw.value(key);
  }

  std::string dir_;
};

TEST_F(SettingsTest, ValuesReachTheNativeFileUnderTheConfigurationDirectory) {
  auto settings = Open();
  // SetValueAndSync writes through at once. The SetValue below only reaches the file text after
  // the explicit Sync.
  settings->SetValueAndSync(utils::kSettingsLanguage, "ru");
  settings->SetValue(utils::kSettingsMinRateLimitSec, 30);
  settings->Sync();
  EXPECT_NE(std::string::npos, testing_env::ReadFile(FilePath()).find("language=ru"));
  EXPECT_NE(std::string::npos, testing_env::ReadFile(FilePath()).find("minRateLimitSec=30"));

  auto reopened = Open();
  EXPECT_TRUE(reopened->Contains(utils::kSettingsLanguage));
  EXPECT_EQ("ru", reopened->Value(utils::kSettingsLanguage).toString());
  EXPECT_EQ(30, reopened->Value(utils::kSettingsMinRateLimitSec).toInt());
  // A default is returned for an absent key without being stored, so Contains stays false.
  EXPECT_EQ("none", reopened->Value(utils::kSettingsProxy, "none").toString());
  EXPECT_FALSE(reopened->Contains(utils::kSettingsProxy));

  reopened->Remove(utils::kSettingsLanguage);
  reopened->Sync();
  // After Remove and Sync only the other key is left on disk. Clear followed by Sync empties the
  // file.
  EXPECT_EQ(QStringList{"minRateLimitSec"}, StoredKeys());
  reopened->Clear();
  reopened->Sync();
  EXPECT_TRUE(StoredKeys().isEmpty());
}

TEST_F(SettingsTest, DeclaringEmailDependentKeysMovesPlainValuesOnce) {
  // Each email runs against the same file, and Clear at the start drops the previous iteration's
  // keys.
  for (const char* email : kEmails) {
    SCOPED_TRACE(email);
    {
      auto writer = Open();
      writer->Clear();
      writer->SetValue(utils::kSettingsEmail, QString::fromUtf8(email));
      writer->SetValue(utils::kSettingsRefreshToken, "refresh-1");
      // Already stored per account: the plain value must not replace it.
      writer->SetValue(utils::kSettingsTsaToken, "tsa-plain");
      // The account form of tsaToken already exists, so declaring tsaToken email-dependent must
      // leave both of its values where they are.
      writer->SetValue(utils::kSettingsTsaToken + "_" + B64(email), "tsa-account");
      writer->SetValue(utils::kSettingsProxy, "proxy-1");
      writer->Sync();
    }
    const QString refresh_key = utils::kSettingsRefreshToken + "_" + B64(email);
    const QString tsa_key = utils::kSettingsTsaToken + "_" + B64(email);

    auto settings = Open();
    // The declaration reads the stored email and moves each plain value to key_<Base64(email)>.
    // refreshToken moves. tsaToken stays because its account form exists. disks has nothing to
    // move. email and proxy are not declared, so they are untouched.
    settings->SetEmailDependenceKeys(
        {utils::kSettingsRefreshToken, utils::kSettingsTsaToken, utils::kSettingsDisks});
    settings->Sync();
    QStringList expected{"email", "proxy", refresh_key, "tsaToken", tsa_key};
    expected.sort();
    EXPECT_EQ(expected, StoredKeys());
    EXPECT_EQ("refresh-1", Stored(refresh_key).toString());
    EXPECT_EQ("tsa-plain", Stored("tsaToken").toString());
    EXPECT_EQ("tsa-account", Stored(tsa_key).toString());

    // A second identical declaration finds no plain refreshToken to move, so nothing may change,
    // in memory or on disk.
    const QMap<QString, QVariant> after_first = settings->GetAllValues();
    settings->SetEmailDependenceKeys(
        {utils::kSettingsRefreshToken, utils::kSettingsTsaToken, utils::kSettingsDisks});
    settings->Sync();
    EXPECT_EQ(after_first, settings->GetAllValues());
    EXPECT_EQ(expected, StoredKeys());

    // The account's own view.
    settings->SetEmailForKeys(email);
    // With the email set, reads of dependent keys go to the account form. disks is dependent but
    // was never stored, so Contains is false.
    EXPECT_EQ("refresh-1", settings->Value(utils::kSettingsRefreshToken).toString());
    EXPECT_EQ("tsa-account", settings->Value(utils::kSettingsTsaToken).toString());
    EXPECT_FALSE(settings->Contains(utils::kSettingsDisks));
  }
}

TEST_F(SettingsTest, NothingMovesWithoutAStoredAccount) {
  // store_email decides whether the email key exists at all, and email is the value stored when it
  // does.
  struct Case {
    const char* name;
    bool store_email;
    const char* email;
  } const kCases[] = {
      {"no email key", false, ""},
      {"empty email", true, ""},
  };
  // Neither case gives a usable account, so the plain refreshToken keeps its name. When "email" is
  // present it goes first, which is already sorted order.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto settings = Open();
    settings->Clear();
    if (c.store_email) settings->SetValue(utils::kSettingsEmail, c.email);
    settings->SetValue(utils::kSettingsRefreshToken, "refresh-1");
    settings->SetEmailDependenceKeys({utils::kSettingsRefreshToken});
    settings->Sync();
    QStringList expected{"refreshToken"};
    if (c.store_email) expected.prepend("email");
    EXPECT_EQ(expected, StoredKeys());
  }
}

// SetEmailForKeys only changes which form the dependent keys map to. proxy is not dependent, so it
// keeps one value across both accounts.
TEST_F(SettingsTest, OnlyEmailDependentKeysFollowTheAccount) {
  const std::string first = kEmails[0];
  const std::string second = kEmails[3];
  auto settings = Open();
  settings->SetEmailDependenceKeys({utils::kSettingsRefreshToken});

  // Written before any email is set, this lands on the plain key and stays there as the no-account
  // value.
  settings->SetValue(utils::kSettingsRefreshToken, "no-account");
  settings->SetEmailForKeys(first);
  settings->SetValue(utils::kSettingsProxy, "proxy-first");
  settings->SetValue(utils::kSettingsRefreshToken, "refresh-first");
  settings->SetEmailForKeys(second);
  settings->SetValue(utils::kSettingsRefreshToken, "refresh-second");
  EXPECT_EQ("proxy-first", settings->Value(utils::kSettingsProxy).toString());
  EXPECT_EQ("refresh-second", settings->Value(utils::kSettingsRefreshToken).toString());
  settings->Sync();

  QStringList expected{"proxy", "refreshToken", "refreshToken_" + B64(first),
                       "refreshToken_" + B64(second)};
  expected.sort();
  EXPECT_EQ(expected, StoredKeys());
  EXPECT_EQ("refresh-first", Stored("refreshToken_" + B64(first)).toString());
  EXPECT_EQ("refresh-second", Stored("refreshToken_" + B64(second)).toString());
  EXPECT_EQ("no-account", Stored("refreshToken").toString());

  // Every operation maps the key.
  settings->SetEmailForKeys(first);
  EXPECT_TRUE(settings->Contains(utils::kSettingsRefreshToken));
  // Remove under the first account drops only that account's form. The plain key and the second
  // account's form remain.
  settings->Remove(utils::kSettingsRefreshToken);
  EXPECT_FALSE(settings->Contains(utils::kSettingsRefreshToken));
  // An empty email maps dependent keys back to their plain names.
  settings->SetEmailForKeys("");
  EXPECT_EQ("no-account", settings->Value(utils::kSettingsRefreshToken).toString());
  settings->SetEmailForKeys(second);
  EXPECT_EQ("refresh-second", settings->Value(utils::kSettingsRefreshToken).toString());
}

TEST_F(SettingsTest, ReverseStepMovesTheAccountsValueBackToThePlainKey) {
  const std::string email = kEmails[1];
  // Built by hand: the reverse step takes the email itself, not its Base64 form.
  const QString dependent = "refreshToken_" + B64(email);
  auto settings = Open();
  settings->SetValue(dependent, "refresh-account");
  // The account's value moves to the plain key and the dependent key is removed, so exactly one
  // key is stored.
  utils::SettingsTestPeer::ToIndependent(settings.get(), "refreshToken", email);
  settings->Sync();
  EXPECT_EQ(QStringList{"refreshToken"}, StoredKeys());
  EXPECT_EQ("refresh-account", Stored("refreshToken").toString());

  // A plain value already stored wins.
  settings->SetValue(dependent, "refresh-other");
  utils::SettingsTestPeer::ToIndependent(settings.get(), "refreshToken", email);
  // With the plain key already holding a value, the reverse step leaves both keys as they were.
  EXPECT_EQ("refresh-account", settings->Value("refreshToken").toString());
  EXPECT_EQ("refresh-other", settings->Value(dependent).toString());
}

TEST_F(SettingsTest, CachedKeysKeepTheirValueWhileOtherWritersChangeTheStore) {
  {
    auto first = Open();
    first->SetValue(utils::kSettingsDisks, "disks-1");
    first->SetValue(utils::kSettingsLanguage, "en");
    first->Sync();
  }
  auto cached = Open();
  // AddCachedKey takes the key's stored value once, from then on. backups is not stored, so the
  // cache records it as absent.
  cached->AddCachedKey(utils::kSettingsDisks);
  cached->AddCachedKey(utils::kSettingsBackups);  // Not stored yet.
  auto other = Open();
  other->SetValue(utils::kSettingsDisks, "disks-2");
  other->SetValue(utils::kSettingsBackups, "backups-2");
  other->SetValue(utils::kSettingsLanguage, "ru");
  other->Sync();
  // This Sync brings in the other writer's language=ru, but cached keys keep the state recorded
  // when they were added.
  cached->Sync();
  // Registering again does not read the store again.
  cached->AddCachedKey(utils::kSettingsDisks);

  EXPECT_EQ("ru", cached->Value(utils::kSettingsLanguage).toString());
  // The uncached language follows the other writer. The cached disks keeps disks-1, and backups
  // stays absent although the file now holds both.
  EXPECT_EQ("disks-1", cached->Value(utils::kSettingsDisks).toString());
  EXPECT_FALSE(cached->Contains(utils::kSettingsBackups));
  EXPECT_EQ("none", cached->Value(utils::kSettingsBackups, "none").toString());
  // GetAllValues also answers from the cache for cached keys: disks shows the cached value and
  // backups is left out.
  const QMap<QString, QVariant> all = cached->GetAllValues();
  EXPECT_EQ("disks-1", all.value("disks").toString());
  EXPECT_FALSE(all.contains("backups"));

  // Writes go to the cache and through to the store.
  cached->SetValueAndSync(utils::kSettingsDisks, "disks-3");
  EXPECT_EQ("disks-3", cached->Value(utils::kSettingsDisks).toString());
  EXPECT_EQ("disks-3", Stored("disks").toString());

  // Removed: absent for this object whatever the store holds afterwards.
  cached->Remove(utils::kSettingsDisks);
  cached->Sync();
  EXPECT_FALSE(Stored("disks").isValid());
  // Even after another writer stores disks again, the cached absence wins for this object.
  other->SetValueAndSync(utils::kSettingsDisks, "disks-4");
  cached->Sync();
  EXPECT_FALSE(cached->Contains(utils::kSettingsDisks));
  EXPECT_EQ("default", cached->Value(utils::kSettingsDisks, "default").toString());

  cached->SetValue(utils::kSettingsBackups, "backups-5");
  EXPECT_TRUE(cached->Contains(utils::kSettingsBackups));
  // Clear empties the cache and the store for this object, so the uncached language is gone as
  // well.
  cached->Clear();
  EXPECT_FALSE(cached->Contains(utils::kSettingsBackups));
  EXPECT_FALSE(cached->Contains(utils::kSettingsLanguage));
  cached->Sync();
  EXPECT_TRUE(StoredKeys().isEmpty());
}

TEST_F(SettingsTest, CachedEmailDependentKeyIsCachedInItsAccountsForm) {
  const std::string email = kEmails[2];
  auto settings = Open();
  settings->SetEmailDependenceKeys({utils::kSettingsRefreshToken});
  settings->SetEmailForKeys(email);
  settings->SetValue(utils::kSettingsRefreshToken, "refresh-1");
  // The key is cached after the email is set, so the cache holds the account form
  // key_<Base64(email)>, not the plain key.
  settings->AddCachedKey(utils::kSettingsRefreshToken);
  auto other = Open();
  other->SetValueAndSync("refreshToken_" + B64(email), "refresh-2");
  other->SetValueAndSync(utils::kSettingsRefreshToken, "plain");
  // Other writers changed both forms. The cached account form still reads refresh-1. Switching to
  // no account reads the uncached plain key, which shows the other writer's value.
  settings->Sync();
  EXPECT_EQ("refresh-1", settings->Value(utils::kSettingsRefreshToken).toString());
  settings->SetEmailForKeys("");
  EXPECT_EQ("plain", settings->Value(utils::kSettingsRefreshToken).toString());
}

TEST_F(SettingsTest, CopyTakesTheNamedKeysAndTheirAccountForms) {
  auto source = Open();
  // Each stored key, and whether a Copy naming refreshToken and proxy should carry it.
  struct Case {
    const char* stored;
    bool copied;
  } const kCases[] = {
      {"refreshToken", true},
      {"refreshToken_dXNlckBleGFtcGxlLmNvbQ==", true},
      {"refreshToken_", true},
      {"refreshTokenOld", false},
      {"RefreshToken", false},
      {"proxy", true},
      {"proxy_x_y", true},
      {"prox", false},
      {"disks/first", false},
      {"tsaToken", false},
  };
  // Each value is "<key>-value", so every copied value can be traced back to the key it came from.
  for (const Case& c : kCases) source->SetValue(c.stored, QString(c.stored) + "-value");
  source->Sync();

  auto target = Open("KorvoCopy");
  target->SetValue(utils::kSettingsLanguage, "ru");
  // A key is copied when it equals a named key or starts with the name followed by '_', whatever
  // follows. So "refreshToken_" and "proxy_x_y" go across, while "refreshTokenOld",
  // "RefreshToken", "prox", "disks/first" and "tsaToken" do not. The target's own language key
  // stays.
  source->Copy(target, {utils::kSettingsRefreshToken, utils::kSettingsProxy});
  target->Sync();

  QStringList expected{"language"};
  for (const Case& c : kCases) {
    if (c.copied) expected.append(c.stored);
  }
  expected.sort();
  EXPECT_EQ(expected, StoredKeys("KorvoCopy"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    if (c.copied) {
      EXPECT_EQ(QString(c.stored) + "-value", target->Value(c.stored).toString());
    }
  }
  // The source is unchanged, and copying into itself rewrites what it holds.
  const QMap<QString, QVariant> before = source->GetAllValues();
  source->Copy(source, {utils::kSettingsProxy});
  EXPECT_EQ(before, source->GetAllValues());
  // A null target is passed as well, and the test only requires the call to return.
  source->Copy(nullptr, {utils::kSettingsProxy});
}

TEST_F(SettingsTest, WriteProbeFlipsItsKeyOnAWritableStore) {
  auto settings = Open();
  const QString probe = SettingsBase::kWriteProbeKey;
  EXPECT_EQ("CloudVal-F77A761A3BC3483DA6E657B35535BCE0", probe);
  // IsWritable tests the store by writing this probe key, and each successful call flips its
  // stored boolean. The two checks therefore see true after the first call and false after the
  // second.
  ASSERT_TRUE(settings->IsWritable());
  EXPECT_TRUE(Stored(probe).toBool());
  ASSERT_TRUE(settings->IsWritable());
  EXPECT_FALSE(Stored(probe).toBool());
}

// Takes away, for the calling thread, the capabilities that let root write a
// file its mode forbids; gives them back when destroyed.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    // Only root holds these capabilities. For other users, or if either system call fails,
    // lowered_ stays false and the destructor restores nothing.
    if (geteuid() != 0) return;
    // Version 3 uses two 32-bit data words, which is why saved_ has two entries. A pid of 0 means
    // the calling thread.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Both capabilities are numbered below 32, so clearing them in the first word's effective set
    // is enough. The permitted set is kept, so the destructor can raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutDacOverride() {
    if (lowered_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

TEST_F(SettingsTest, ReadOnlyFileIsNotWritableAndKeepsItsProbe) {
  const QString probe = SettingsBase::kWriteProbeKey;
  {
    auto writer = Open();
    writer->SetValue(utils::kSettingsLanguage, "ru");
    // The probe is stored as true so the test can show it is still true on a file that cannot be
    // written.
    writer->SetValueAndSync(probe, true);
  }
  const std::string path = FilePath();
  // The exact bytes are kept to prove afterwards that the file was never rewritten.
  const std::string bytes = testing_env::ReadFile(path);
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  {
    WithoutDacOverride lowered;
    const int fd = open(path.c_str(), O_WRONLY);
    // If the file still opens for writing, for instance because the capabilities could not be
    // dropped, nothing can be shown. The mode is restored and the test skipped.
    if (fd >= 0) {
      close(fd);
      chmod(path.c_str(), 0644);
      GTEST_SKIP() << "this process may write a read-only file";
    }
    auto settings = Open();
    EXPECT_EQ("ru", settings->Value(utils::kSettingsLanguage).toString());
    // IsWritable stays false on both calls, and the failed probe write must not flip the value,
    // which still reads true.
    EXPECT_FALSE(settings->IsWritable());
    EXPECT_FALSE(settings->IsWritable());
    EXPECT_TRUE(settings->Value(probe).toBool());
  }
  EXPECT_EQ(bytes, testing_env::ReadFile(path));
  EXPECT_TRUE(Stored(probe).toBool());
  chmod(path.c_str(), 0644);
}

// A file that cannot be read as settings is reported, by every object that
// opens it, and never written: it stays byte for byte as it was until it is
// repaired.
TEST_F(SettingsTest, ADamagedFileIsReportedAndKeptAsItIs) {
  // Each damage gives different bytes under its own application name. Truncated keeps the text up
  // to five characters into the "[accounts]" header. Garbage is 19 fixed binary bytes. StrayLine
  // appends a line without '='. CutShort drops the last three bytes.
  struct Case {
    const char* application;
    // A plain function pointer; the capture-less lambdas in the table convert to it.
    std::string (*damage)(const std::string& good);
  } const kCases[] = {
      {"Truncated",
       [](const std::string& good) { return good.substr(0, good.find("[accounts]") + 5); }},
      {"Garbage",
       [](const std::string&) { return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01", 19); }},
      // Found only when the section's lines are read.
      {"StrayLine", [](const std::string& good) { return good + "this is not a setting\n"; }},
      // Cut in its last line: read as a setting with part of its value, it
      // once passed for a good file.
      {"CutShort", [](const std::string& good) { return good.substr(0, good.size() - 3); }},
  };
  const QString kLanguage = utils::kSettingsLanguage;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.application);
    const std::string path = FilePath(c.application);
    {
      auto writer = Open(c.application);
      writer->SetValue(kLanguage, "ru");
      // This key makes QSettings write an [accounts] section, which the Truncated case cuts into.
      writer->SetValue("accounts/alpha/kind", "s3");
      writer->Sync();
      EXPECT_FALSE(writer->IsDamaged());
    }
    const std::string good = testing_env::ReadFile(path);
    const std::string damaged = c.damage(good);
    // Makes sure the damage changed the bytes; otherwise the rest of the case would prove nothing.
    ASSERT_NE(good, damaged);
    testing_env::WriteFile(path, damaged);

    auto settings = Open(c.application);
    // The damaged file is reported, FileName gives its full path, and the store is not writable.
    EXPECT_TRUE(settings->IsDamaged());
    EXPECT_EQ(QString::fromStdString(path), settings->FileName());
    EXPECT_FALSE(settings->IsWritable());
    // None of these sets, removals, syncs or clears may reach the file.
    settings->SetValue("accounts/beta/kind", "s3");
    settings->Remove(kLanguage);
    settings->Sync();
    settings->Clear();
    settings->SetValueAndSync(kLanguage, "en");
    // QSettings shares what it parsed between objects: a second one learns
    // of the damage all the same.
    auto second = Open(c.application);
    EXPECT_TRUE(second->IsDamaged());
    second->SetValueAndSync("accounts/gamma/kind", "s3");
    // Both objects are destroyed before the file is read, so anything they would write on
    // destruction has already happened.
    settings.reset();
    second.reset();
    EXPECT_TRUE(testing_env::ReadFile(path) == damaged) << "the damaged file was written";

    // Repaired, it is read and written again.
    testing_env::WriteFile(path, good + "\n");
    auto repaired = Open(c.application);
    EXPECT_FALSE(repaired->IsDamaged());
    EXPECT_EQ("ru", repaired->Value(kLanguage).toString());
    repaired->SetValueAndSync(kLanguage, "en");
    EXPECT_EQ("en", Stored(kLanguage, c.application).toString());
  }
  // Neither a missing file nor a good one is damaged.
  EXPECT_FALSE(Open("Missing")->IsDamaged());
}

TEST_F(SettingsTest, StoreDestroyedWithItsParentReadsAsEmpty) {
  auto parent = std::make_unique<QObject>();
  // The store is given a parent QObject. Once the parent is destroyed, this Settings object must
  // act as an empty store that cannot be written.
  Settings settings(QSettings::UserScope, kOrganization, kApplication, parent.get());
  settings.SetValueAndSync(utils::kSettingsLanguage, "ru");
  EXPECT_TRUE(settings.Contains(utils::kSettingsLanguage));
  parent.reset();
  EXPECT_FALSE(settings.Contains(utils::kSettingsLanguage));
  EXPECT_EQ("none", settings.Value(utils::kSettingsLanguage, "none").toString());
  EXPECT_FALSE(settings.IsWritable());
  // This write never reaches the file, which keeps the "ru" stored earlier.
  settings.SetValue(utils::kSettingsLanguage, "en");
  settings.Sync();
  EXPECT_EQ("ru", Stored("language").toString());
}

TEST_F(SettingsTest, SharedBetweenThreads) {
  auto settings = Open();
  settings->SetEmailDependenceKeys({utils::kSettingsRefreshToken});
  settings->AddCachedKey(utils::kSettingsDisks);
  // Four threads share one object. Each writes its own key, the cached disks key and the
  // email-dependent refreshToken while switching accounts, with a Sync every 50 rounds. Only final
  // values are checked, not which account each token reached.
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // settings is captured by reference and t by value, so each thread keeps its own index.
    threads.emplace_back([&settings, t] {
      const QString own = QString("thread%1").arg(t);
      for (int i = 0; i < kRounds; ++i) {
        settings->SetValue(own, i);
        settings->SetValue(utils::kSettingsDisks, i);
        settings->SetEmailForKeys(i % 2 ? kEmails[0] : kEmails[1]);
        settings->SetValue(utils::kSettingsRefreshToken, i);
        settings->Value(utils::kSettingsDisks);
        settings->Contains(utils::kSettingsRefreshToken);
        if (i % 50 == 0) settings->Sync();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  settings->Sync();
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's last write to its own key was kRounds - 1 = 199, so the file holds 199 for
    // every thread.
    EXPECT_EQ(kRounds - 1, Stored(QString("thread%1").arg(t)).toInt());
  }
  // Every thread ends by writing 199 to disks, so the cache and the file both hold 199 whichever
  // thread finished last.
  EXPECT_EQ(kRounds - 1, settings->Value(utils::kSettingsDisks).toInt());
  EXPECT_EQ(kRounds - 1, Stored("disks").toInt());
}

// Pins each key constant to its exact stored name, leading '-' and letter case included. A changed
// constant would no longer match the names in files already written.
TEST(SettingsKeysTest, Names) {
  struct Case {
    const QString& key;
    const char* name;
  } const kCases[] = {
      {utils::kSettingsAllowBackupRemoteDeletion, "allowBackupRemoteDeletion"},
      {utils::kSettingsAllowMountForAllUsers, "allowMountForAllUsers"},
      {utils::kSettingsFirstRunDate, "firstRunDate"},
      {utils::kSettingsBackups, "backups"},
      {utils::kSettingsBinaryRunPath, "binaryRunPath"},
      {utils::kSettingsClientId, "clientId"},
      {utils::kSettingsCrashDumpMetricSent, "crashDumpMetricSent"},
      {utils::kSettingsDisableAutoMountDrivesOnStart, "disableAutoMountDrivesOnStart"},
      {utils::kSettingsDisks, "disks"},
      {utils::kSettingsEmail, "email"},
      {utils::kSettingsEnableNotifications, "enableNotifications"},
      {utils::kSettingsFolder, "folder"},
      {utils::kSettingsForceMountAsNetworkDrive, "forceMountAsNetworkDrive"},
      {utils::kSettingsIncreaseInterval, "-increaseInterval"},
      {utils::kSettingsInodeIsSupportedPreviousRun, "inodeIsSupportedPreviousRun"},
      {utils::kSettingsInstallationId, "installationId"},
      {utils::kSettingsInstallerIntro, "installer_intro"},
      {utils::kSettingsLanguage, "language"},
      {utils::kSettingsMinRateLimitSec, "minRateLimitSec"},
      {utils::kSettingsMobileBalloon, "mobileBalloon"},
      {utils::kSettingsMobileCheck, "mobileCheck"},
      {utils::kSettingsNoBalloon, "-noballoon"},
      {utils::kSettingsKeyNotFirstRun, "keyNotFirstRun"},
      {utils::kSettingsPauseBalloonEnabled, "pauseBalloonEnabled"},
      {utils::kSettingsPauseBalloonInterval, "pauseBalloonInterval"},
      {utils::kSettingsProxy, "proxy"},
      {utils::kSettingsRefreshToken, "refreshToken"},
      {utils::kSettingsRunBackupsWithBackgroundPriority, "runBackupsWithBackgroundPriority"},
      {utils::kSettingsSandBoxToken, "SandBoxToken"},
      {utils::kSettingsSendingCrashDumpAttempt, "sendingCrashDumpAttempt"},
      {utils::kSettingsSync, "sync"},
      {utils::kSettingsTsaToken, "tsaToken"},
      {utils::kSettingsUpdated, "-updated"},
      {utils::kSettingsValidFinish, "validfinish"},
      {utils::kSettingsLastTimeContent, "lastTimeContent"},
      {utils::kSettingsLastTime, "lastTime"},
      {utils::kSettingsLogin, "login"},
      {utils::kSettingsPwd, "pwd"},
      {utils::kSettingsSrv, "srv"},
      {utils::kSettingsTRefresh, "t_refresh"},
  };
  // fromLatin1 suffices because every expected name is plain ASCII.
  for (const Case& c : kCases) EXPECT_EQ(QString::fromLatin1(c.name), c.key);
}

}  // namespace
