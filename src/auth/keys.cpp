#include "auth/keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "auth/keys_file.h"
#include "base/log.h"

namespace palaver::auth {
namespace {

std::string keysText(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " key" : " keys");
}

std::string digestKey(const Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The lock that palaver-users holds while it changes a file of its directory, taken without
// waiting: -1 when somebody else holds it.
int lockDirectoryOf(const std::string& path, Error* err) {
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = systemError("open", dir, errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) *err = systemError("flock", dir, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Error ApiKeys::read(std::shared_ptr<const Table>* table) {
  std::string text;
  if (Error e = readKeysFile(path_, &text)) return e;
  auto t = std::make_shared<Table>();
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    KeyLine line = parseKeyLine(std::string_view(text).substr(0, end));
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
    if (line.kind == KeyLineKind::Bad) {
      logLine("API keys file " + path_ + ": line " + std::to_string(number) +
              " ignored: " + line.reason);
    } else if (line.kind == KeyLineKind::Key) {
      (*t)[digestKey(line.key.digest)] = Found{line.key.id, line.key.name};
    }
  }
  *table = std::move(t);
  return {};
}

Error ApiKeys::load(const std::string& path) {
  path_ = path;
  std::shared_ptr<const Table> table;
  Error e = read(&table);
  if (e && e.code() == ENOENT) {
    logLine("API keys file " + path_ + ": not there yet, so no key; it is read once it is");
    return {};
  }
  if (e) return e;
  std::lock_guard lock(mutex_);
  table_ = std::move(table);
  logLine("API keys file " + path_ + ": " + keysText(table_->size()));
  return {};
}

void ApiKeys::reload() {
  std::shared_ptr<const Table> table;
  Error e = read(&table);
  if (e) table = std::make_shared<Table>();
  std::lock_guard lock(mutex_);
  if (e) {
    logLine(e.text() + (e.code() == ENOENT ? "" : "; no key is taken until it can be read"));
  } else if (*table != *table_) {
    // Not said when only times of use changed: the service writes them itself.
    logLine("API keys file " + path_ + " read again: " + keysText(table->size()));
  }
  table_ = std::move(table);
}

// The digests of keys are not secrets that a lookup's time could give away: finding which
// digest an attacker's key has tells nothing of any key that the file holds.
std::optional<ApiKeys::Found> ApiKeys::find(std::string_view key) const {
  if (!isKeyForm(key)) return std::nullopt;
  std::string digest = digestKey(keyDigest(key));
  std::shared_ptr<const Table> table;
  {
    std::lock_guard lock(mutex_);
    table = table_;
  }
  auto it = table->find(digest);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

void ApiKeys::noteUse(const std::string& id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  std::int64_t& at = uses_[id];
  at = std::max(at, now);
}

Error ApiKeys::writeUses() {
  std::map<std::string, std::int64_t> uses;
  {
    std::lock_guard lock(mutex_);
    uses.swap(uses_);
  }
  if (uses.empty()) return {};
  // Given back for the next write, when this one does not happen.
  auto keep = [this, &uses] {
    std::lock_guard lock(mutex_);
    for (auto& [id, at] : uses) uses_[id] = std::max(uses_[id], at);
  };
  Error err;
  int dirFd = lockDirectoryOf(path_, &err);
  if (dirFd < 0) {
    keep();
    return err;
  }
  std::string text, out;
  err = readKeysFile(path_, &text);
  bool changed = false;
  for (std::string_view rest = text; !err && !rest.empty();) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    KeyLine parsed = parseKeyLine(line);
    auto use = parsed.kind == KeyLineKind::Key ? uses.find(parsed.key.id) : uses.end();
    if (use != uses.end() && use->second > parsed.key.used) {
      parsed.key.used = use->second;
      out += formatKeyLine(parsed.key);
      changed = true;
    } else {
      out += line;
    }
    out += '\n';
  }
  // A key that is no longer in the file has no use to write down.
  if (!err && changed) err = writeKeysFile(path_, out);
  ::close(dirFd);
  if (err && err.code() != ENOENT) keep();
  return err && err.code() == ENOENT ? Error() : err;
}

}  // namespace palaver::auth
