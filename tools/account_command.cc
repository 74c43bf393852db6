// korvo account: the accounts this program keeps in its own settings, one
// group per account name ("accounts/NAME/..."): the kind, the service
// identity, the remote root path and the credential's persisted form, whose
// secrets are stored only protected.

#include <unistd.h>

#include <QSettings>
#include <QStandardPaths>
#include <QVariantMap>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "core/auth/auth_cookie_s3.h"
#include "core/auth/auth_cookie_webdav.h"
#include "core/auth/cloud_service_id.h"
#include "core/infra/logger.h"
#include "core/net/network_settings.h"
#include "core/net/url_processor_impl.h"
#include "core/platform/platform.h"
#include "core/settings/app_info.h"
#include "core/settings/settings.h"
#include "tools/accounts.h"
#include "tools/network_options.h"
#include "tools/s3/upload_journals.h"
#include "tools/commands.h"
#include "tools/usage.h"

namespace korvo {
namespace {

// Prefix of every account key: Key and the group names below build "accounts/NAME/FIELD" from it,
// and IncompleteAccount and List split keys back apart at it.
constexpr char kAccountsGroup[] = "accounts/";
// The protection of secrets at rest does not depend on this key; it is the
// key the credentials hand on to it.
constexpr char kProtectionKey[] = "korvo";

// The verb whose usage a usage error shows; empty: the whole command's.
std::string g_verb;

// Reports a usage problem about the verb recorded in g_verb. RunAccount sets g_verb before any
// call here, and an empty g_verb refers to the whole account command.
int Usage(const std::string& why) { return UsageError("account", g_verb, why); }

// Runtime failures print "korvo: WHY" and exit with 1. Usage errors go through Usage instead.
int Fail(const std::string& why) {
  std::fprintf(stderr, "korvo: %s\n", why.c_str());
  return 1;
}

// The name of an account whose group lacks a setting every stored account
// has; empty when there is none.
std::string IncompleteAccount(utils::Settings* settings) {
  // Groups the setting names under each account. For example, "accounts/home/kind" adds "kind" to
  // the set for "home", and "accounts/a/b/c" adds "b/c" to the set for "a".
  const QString prefix = QString::fromUtf8(kAccountsGroup);
  std::map<QString, std::set<QString>> fields;  // By account name.
  const QMap<QString, QVariant> all = settings->GetAllValues();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (!it.key().startsWith(prefix)) continue;
    const QString rest = it.key().mid(prefix.size());
    const int slash = rest.indexOf(QLatin1Char('/'));
    // Skips keys with no slash after the prefix, and keys whose name part is empty (slash at 0).
    // Neither belongs to an account group.
    if (slash <= 0) continue;
    fields[rest.left(slash)].insert(rest.mid(slash + 1));
  }
  // Accounts are checked in QString order of their names, so the first incomplete one in that
  // order is reported.
  for (const auto& [name, present] : fields) {
    for (const char* field : {"kind", "service", "root", "credential"}) {
      if (present.count(QString::fromUtf8(field)) == 0) return name.toStdString();
    }
  }
  return std::string();
}

// The program's settings; null, with the reason printed on standard error,
// when their file is damaged: no command reads accounts from a file that is
// only partly readable, and none writes over it.
std::unique_ptr<utils::Settings> OpenSettings() {
  // Per-user settings, located by the organisation and application names.
  auto settings = std::make_unique<utils::Settings>(
      QSettings::UserScope, QString::fromUtf8(AppInfo::OrganizationName()),
      QString::fromUtf8(AppInfo::AppName()), nullptr);
  std::string why;
  // The completeness check runs only once the file parsed as settings. A file that cannot be read
  // is reported as such.
  if (settings->IsDamaged()) {
    why = "it cannot be read as settings";
  } else if (const std::string name = IncompleteAccount(settings.get()); !name.empty()) {
    // A file cut at a line's end inside an account's group.
    why = "the account '" + name + "' lacks some of its settings";
  }
  // Either reason prints the file's path and returns null. Callers then return 1 without touching
  // the file.
  if (!why.empty()) {
    std::fprintf(stderr,
                 "korvo: the settings file %s is damaged (%s); it is left as it is: repair it, "
                 "or move it away to start with no accounts\n",
                 settings->FileName().toUtf8().constData(), why.c_str());
    return nullptr;
  }
  return settings;
}

std::string SettingsPath(const utils::Settings& settings) {
  return settings.FileName().toStdString();
}

// Why a secret cannot be protected here; the protection itself logged it.
std::string ProtectionFailure() {
  // Protects an empty secret only to obtain the platform's error text. If that attempt now
  // succeeds, no reason can be given.
  std::string sealed;
  std::string error;
  if (Platform::Default()->ProtectSecret(std::string(), &sealed, &error)) return "unknown reason";
  return error;
}

// A name is one settings group: no separators, no control characters.
bool ValidName(const std::string& name) {
  // Accepts 1 to 200 bytes. Bytes above 0x7f pass, so UTF-8 names are allowed. "home/work" is
  // rejected because it would name a nested group rather than one account.
  if (name.empty() || name.size() > 200) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

// Builds "accounts/NAME/FIELD". NAME must already have passed ValidName, or the key could land in
// another group.
QString Key(const std::string& name, const char* field) {
  return QString::fromUtf8((kAccountsGroup + name + "/" + field).c_str());
}

// Option values by name without the dashes, plus every argument that is not an option, in order.
struct Flags {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
};

// Parses "--name value" pairs of the names in |known|; a usage error's text
// otherwise.
std::string ParseFlags(const std::vector<std::string>& args, size_t from,
                       const std::vector<std::string>& known, Flags* flags) {
  // Any argument longer than two characters that starts with "--" is an option. "--" alone and
  // "-x" are positional. The next argument is always taken as the value, so in "--bucket --root"
  // the bucket is "--root".
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const std::string name = arg.substr(2);
      if (name == "proxy-password") {
        // Standard input holds the account's secret; add takes no network
        // options.
        return "account add reads the secret from standard input and takes no " + arg;
      }
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        return "unknown option '" + arg + "'";
      }
      if (i + 1 >= args.size()) return arg + " needs a value";
      // A repeated option is an error rather than a silent override.
      if (flags->values.count(name)) return arg + " given twice";
      flags->values[name] = args[++i];
      continue;
    }
    flags->positional.push_back(arg);
  }
  return {};
}

// An option given with an empty value counts as missing. Names are checked in the order listed,
// and only the first missing one is reported.
std::string Required(const Flags& flags, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    auto it = flags.values.find(name);
    if (it == flags.values.end() || it->second.empty()) return "--" + name + " is required";
  }
  return {};
}

// Stores |credential| under |name| (replacing an account of that name).
int Store(const std::string& name, const char* kind, CloudServiceId service,
          const std::string& root, AuthCookie* credential) {
  // Order matters here: open and vet the file, protect the secret, check writability, then write.
  // A failure at any step leaves the stored accounts untouched.
  auto settings = OpenSettings();
  if (settings == nullptr) return 1;
  // Protected before anything is written, the write probe included: an
  // account is stored with its secret or not at all.
  const QVariant serialized = credential->Serialize(kProtectionKey);
  if (!serialized.isValid()) {
    return Fail("cannot protect the secret (" + ProtectionFailure() +
                "); the account is not stored");
  }
  if (!settings->IsWritable()) {
    return Fail("cannot write the settings file " + SettingsPath(*settings));
  }
  const QString group = QString::fromUtf8((kAccountsGroup + name).c_str());
  // Clears the whole group first so no field of an earlier account with this name survives next to
  // the new ones.
  settings->Remove(group);
  settings->SetValue(Key(name, "kind"), QString::fromUtf8(kind));
  settings->SetValue(Key(name, "service"), static_cast<int>(service));
  settings->SetValue(Key(name, "root"), QString::fromStdString(root));
  settings->SetValue(Key(name, "credential"), serialized);
  settings->Sync();
  // Reads the kind back after Sync. A write that did not reach the file is reported as a failure
  // instead of an apparent success.
  if (settings->Value(Key(name, "kind")).toString() != QString::fromUtf8(kind)) {
    return Fail("cannot write the settings file " + SettingsPath(*settings));
  }
  KLOG(Info) << "Account \"" << name << "\" stored (" << kind << ").";
  return 0;
}

int AddS3(const std::string& name, const Flags& flags) {
  if (const std::string missing =
          Required(flags, {"endpoint", "bucket", "region", "access-key"});
      !missing.empty()) {
    return Usage(missing);
  }
  // With no --service, and with "generic", the plain S3 identity is used.
  CloudServiceId service = CloudServiceId::kS3;
  if (auto it = flags.values.find("service"); it != flags.values.end()) {
    if (it->second == "generic") {
      service = CloudServiceId::kS3;
    } else if (it->second == "skiff") {
      service = CloudServiceId::kS3Skiff;
    } else if (it->second == "amazon") {
      service = CloudServiceId::kS3Amazon;
    } else {
      return Usage("bad service '" + it->second + "' (generic, amazon or skiff)");
    }
  }
  const std::string& endpoint = flags.values.at("endpoint");
  if (endpoint.find('/') != std::string::npos || endpoint.find("://") != std::string::npos) {
    return Usage("bad endpoint '" + endpoint + "' (HOST[:PORT], no scheme or path)");
  }
  std::string root;
  if (auto it = flags.values.find("root"); it != flags.values.end()) root = it->second;
  std::string secret;
  // The secret is read only after every flag has been checked, so a usage error never consumes
  // standard input.
  if (!ReadSecretLine("Secret access key", &secret)) {
    return Usage("no secret access key on standard input");
  }
  AuthCookieS3 credential(service, flags.values.at("bucket"), flags.values.at("access-key"),
                          secret, flags.values.at("region"), endpoint);
  // An absent --root is stored as an empty root.
  return Store(name, "s3", service, root, &credential);
}

int AddWebDav(const std::string& name, const Flags& flags) {
  // --fallback is optional and defaults to empty.
  if (const std::string missing = Required(flags, {"server", "login"}); !missing.empty()) {
    return Usage(missing);
  }
  std::string fallback;
  if (auto it = flags.values.find("fallback"); it != flags.values.end()) fallback = it->second;
  std::string password;
  if (!ReadSecretLine("Password", &password)) return Usage("no password on standard input");
  const CloudServiceId service = CloudServiceId::kWebDAV;
  auto credential = std::make_shared<AuthCookieWebDAVBase>(
      service, flags.values.at("server"), flags.values.at("login"), password, fallback);
  // Overwrites this local copy of the password once the credential has been built from it.
  password.assign(password.size(), '\0');

  // The request engine is started only to contact the server through the system proxy before
  // storing. UpdateServerURL's result says whether a server answered.
  if (!URLProcessor::GlobalOpen()) return Fail("the request engine did not start");
  NetworkSettings network;
  network.mode = NetworkSettings::kSystemProxy;
  URLProcessorImpl::SetSettings(network);
  URLProcessorFactoryImpl factory("korvo", "");
  std::shared_ptr<URLProcessor> processor = factory.CreateUrlProcessor(false);
  bool answered = false;
  if (processor && processor->Open(nullptr)) {
    processor->SetAuthInfo(credential);
    answered = credential->UpdateServerURL(processor);
    processor->Close();
  }
  // Read after the probe, so the address printed and the one stored are both what the credential
  // holds after UpdateServerURL.
  const std::string server = credential->GetServer();
  // The account is stored whether or not a server answered. The engine is closed after storing,
  // and a failed store returns before anything is printed.
  const int stored = Store(name, "webdav", service, "", credential.get());
  URLProcessor::GlobalClose();
  if (stored != 0) return stored;
  std::printf("%s\n", server.c_str());
  // The address is printed first, then a missing answer still exits with 1 even though the account
  // was kept.
  if (!answered) return Fail("no server answered; the account keeps " + server);
  return 0;
}

// Prints one tab-separated line per account: name, kind, and the place or server taken from the
// credential. Lines are sorted by name in byte order.
int List() {
  auto settings = OpenSettings();
  if (settings == nullptr) return 1;
  const QMap<QString, QVariant> all = settings->GetAllValues();
  std::map<std::string, std::string> lines;  // sorted by name
  const QString prefix = QString::fromUtf8(kAccountsGroup);
  for (auto it = all.begin(); it != all.end(); ++it) {
    // Each account is found through its "kind" key. Removing the 5 characters of "/kind" leaves
    // "accounts/NAME".
    if (!it.key().startsWith(prefix) || !it.key().endsWith(QStringLiteral("/kind"))) continue;
    const QString group = it.key().left(it.key().size() - 5);
    const std::string name = group.mid(prefix.size()).toStdString();
    const std::string kind = it.value().toString().toStdString();
    const QVariant credential = all.value(group + QStringLiteral("/credential"));
    std::string where;
    // The plain fields of the persisted form: no secret is read.
    if (kind == "s3") {
      where = AuthCookieS3::PlaceOf(credential);
    } else if (kind == "webdav") {
      where = AuthCookieWebDAVBase::ServerOf(credential);
    }
    // A kind other than s3 or webdav gets an empty third column.
    lines[name] = name + "\t" + kind + "\t" + where;
  }
  for (const auto& [name, line] : lines) std::printf("%s\n", line.c_str());
  return 0;
}

// Removes the account named NAME. It fails with 1 when no "kind" key exists for that name or the
// file cannot be written.
int Remove(const std::string& name, const NetworkOptions& network) {
  auto settings = OpenSettings();
  if (settings == nullptr) return 1;
  if (!settings->Contains(Key(name, "kind"))) return Fail("no account named '" + name + "'");
  if (!settings->IsWritable()) {
    return Fail("cannot write the settings file " + SettingsPath(*settings));
  }
  // Its interrupted uploads go with it: no later account of that name
  // could resume them, and their parts would stay on the server.
  if (settings->Value(Key(name, "kind")).toString() == QStringLiteral("s3")) {
    // Runs before the group is removed, while the account's settings can still be read under its
    // name.
    DiscardStoredUploads(name, network);
  }
  settings->Remove(QString::fromUtf8((kAccountsGroup + name).c_str()));
  settings->Sync();
  KLOG(Info) << "Account \"" << name << "\" removed.";
  return 0;
}

}  // namespace

// Fills |account| from the stored S3 account. Returns 2 for a name that could never be stored, 1
// for any other failure, and 0 on success.
int LoadS3Account(const std::string& name, S3Account* account) {
  if (!ValidName(name)) {
    std::fprintf(stderr, "korvo: bad account name '%s'\n", name.c_str());
    return 2;
  }
  auto settings = OpenSettings();
  if (settings == nullptr) return 1;
  const QString kind = settings->Value(Key(name, "kind")).toString();
  if (kind.isEmpty()) return Fail("no account named '" + name + "'");
  if (kind != QStringLiteral("s3")) return Fail("the account '" + name + "' is not an S3 one");
  bool ok = false;
  // A service that does not convert to an integer means the account is damaged. No default is
  // substituted.
  const int service = settings->Value(Key(name, "service")).toInt(&ok);
  if (!ok) return Fail("the account '" + name + "' is damaged: no service");
  account->service = static_cast<CloudServiceId>(service);
  account->root = settings->Value(Key(name, "root")).toString().toStdString();
  // The credential is rebuilt from its persisted form with the same key Store handed to Serialize.
  account->credential = std::make_shared<AuthCookieS3>(
      account->service, settings->Value(Key(name, "credential")), kProtectionKey);
  // A credential whose secret could not be recovered is rejected here, rather than failing later
  // at the service.
  if (!account->credential->IsAuthorized()) {
    return Fail("the account '" + name + "' has no usable keys (was its secret protected on "
                "another machine?)");
  }
  return 0;
}

int RunAccount(const std::vector<std::string>& args) {
  // g_verb is set only for a verb the usage text knows. Help and usage errors for an unknown verb
  // therefore describe the whole command.
  if (!args.empty() && KnownVerb("account", args[0])) g_verb = args[0];
  if (AsksForHelp(args)) return Help("account", g_verb);
  if (args.empty()) return Usage("account needs a verb");
  const std::string& verb = args[0];
  if (verb == "list") {
    if (args.size() != 1) return Usage("list takes no arguments");
    return List();
  }
  if (verb == "remove") {
    NetworkOptions network;
    std::vector<std::string> names;
    for (size_t i = 1; i < args.size(); ++i) {
      std::string error;
      // Take may consume network options, advancing i past their values. It returns true with an
      // error for a malformed option. Everything else is collected as a name.
      if (network.Take(args, &i, &error)) {
        if (!error.empty()) return Usage(error);
        continue;
      }
      names.push_back(args[i]);
    }
    if (names.size() != 1) return Usage("remove takes one NAME");
    // Network options are checked as a whole only after every argument has been read.
    if (const std::string error = network.Check(); !error.empty()) return Usage(error);
    if (!ValidName(names[0])) return Usage("bad account name '" + names[0] + "'");
    return Remove(names[0], network);
  }
  if (verb != "add") return Usage("unknown account verb '" + verb + "'");
  // Arguments 1 and 2 are the kind and the name, and options start at argument 3.
  if (args.size() < 3) return Usage("add needs a kind and a NAME");
  const std::string& kind = args[1];
  const std::string& name = args[2];
  if (!ValidName(name)) {
    return Usage("bad account name '" + name + "' (no '/', '\\' or control characters)");
  }
  Flags flags;
  std::string error;
  if (kind == "s3") {
    error = ParseFlags(args, 3, {"endpoint", "bucket", "region", "access-key", "service", "root"},
                       &flags);
  } else if (kind == "webdav") {
    error = ParseFlags(args, 3, {"server", "fallback", "login"}, &flags);
  } else {
    return Usage("unknown account kind '" + kind + "' (s3 or webdav)");
  }
  if (!error.empty()) return Usage(error);
  // Each kind accepts only options, so any leftover positional argument is an error.
  if (!flags.positional.empty()) return Usage("unexpected argument '" + flags.positional[0] + "'");
  return kind == "s3" ? AddS3(name, flags) : AddWebDav(name, flags);
}

}  // namespace korvo
