#include "platform/service_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace vortle::platform {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string errno_text(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

bool folder_exists(const std::string& folder) {
  struct ::stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of a state file; none when it does not exist. Other read failures are reported.
bool read_entries(const std::string& path, Entries& out, int& err) {
  out.clear();
  std::ifstream in(path);
  if (!in) {
    err = errno;
    return err == ENOENT;
  }
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return true;
}

const std::string* find(const Entries& entries, std::string_view key) {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

std::optional<long> number(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  long v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

// Replaces the file as a whole, so that a reader sees the old or the new state.
int write_entries(const std::string& path, const Entries& entries) {
  std::ostringstream text;
  for (const auto& [k, v] : entries) text << k << '=' << v << '\n';
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return errno != 0 ? errno : EIO;
    out << text.str();
    out.flush();
    if (!out) return EIO;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    return e;
  }
  return 0;
}

void set(Entries& entries, const std::string& key, std::string value) {
  for (auto& [k, v] : entries)
    if (k == key) {
      v = std::move(value);
      return;
    }
  entries.emplace_back(key, std::move(value));
}

void report(std::optional<NSError>* error, std::string text) {
  if (error != nullptr) *error = NSError{std::move(text)};
}

constexpr const char* kNotFoundText =
    "The operation couldn't be completed. The service was not found.";

}  // namespace

SMAppService SMAppService::daemonServiceWithPlistName(std::string plist_name) {
  return SMAppService(std::move(plist_name));
}

std::string SMAppService::registry_folder() {
  const char* v = std::getenv(kServiceRegistryVariable);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(kDefaultServiceRegistry);
}

std::string SMAppService::state_path() const { return registry_folder() + "/" + name_ + ".state"; }

long SMAppService::status() const {
  if (!folder_exists(registry_folder())) return SMAppServiceStatusNotFound;
  Entries entries;
  int err = 0;
  if (!read_entries(state_path(), entries, err)) return SMAppServiceStatusNotFound;
  return number(find(entries, "status")).value_or(SMAppServiceStatusNotRegistered);
}

bool SMAppService::registerAndReturnError(std::optional<NSError>* error) const {
  if (!folder_exists(registry_folder())) {
    report(error, kNotFoundText);
    return false;
  }
  Entries entries;
  int err = 0;
  if (!read_entries(state_path(), entries, err)) {
    report(error, errno_text(err));
    return false;
  }
  if (const std::string* text = find(entries, "registerError")) {
    report(error, *text);
    return false;
  }
  const long after =
      number(find(entries, "onRegister")).value_or(SMAppServiceStatusRequiresApproval);
  set(entries, "status", std::to_string(after));
  if (int e = write_entries(state_path(), entries); e != 0) {
    report(error, errno_text(e));
    return false;
  }
  return true;
}

bool SMAppService::unregisterAndReturnError(std::optional<NSError>* error) const {
  if (!folder_exists(registry_folder())) {
    report(error, kNotFoundText);
    return false;
  }
  Entries entries;
  int err = 0;
  if (!read_entries(state_path(), entries, err)) {
    report(error, errno_text(err));
    return false;
  }
  if (const std::string* text = find(entries, "unregisterError")) {
    report(error, *text);
    return false;
  }
  set(entries, "status", "0");
  if (int e = write_entries(state_path(), entries); e != 0) {
    report(error, errno_text(e));
    return false;
  }
  return true;
}

void SMAppService::openSystemSettingsLoginItems() {
  std::ofstream out(registry_folder() + "/login-items-opened", std::ios::app);
  if (out) out << "Login Items\n";
}

}  // namespace vortle::platform
