#pragma once
// The API keys as the service knows them (auth/keys_file.h): read at start and again whenever the
// file changes, looked up by their digest, and the time of each key's last use noted and written
// back into the file once a minute.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palaver::auth {

class ApiKeys {
 public:
  struct Found {
    std::string id;
    std::string name;  // the user the key acts as
    bool operator==(const Found&) const = default;
  };

  // Reads the file at `path`. A file that is not there yet holds no key (the log says so); one
  // that cannot be read, or that is not this user's own and private, is an error.
  Error load(const std::string& path);
  // Reads it again. When it cannot be read no key is taken until it can: a key that was revoked
  // must not stay usable because the file that revoked it could not be read.
  void reload();

  // The key `key` names, if the file holds it.
  std::optional<Found> find(std::string_view key) const;
  const std::string& path() const { return path_; }

  // The key `id` was used at `now` (seconds since the epoch): kept until the next writeUses.
  void noteUse(const std::string& id, std::int64_t now);
  // The file rewritten with the times of use noted since the last write, line by line (other
  // lines are kept as they are), under the directory's lock that palaver-users takes too. When
  // palaver-users holds it, nothing is written and the times wait for the next write.
  Error writeUses();

 private:
  using Table = std::map<std::string, Found, std::less<>>;  // by the digest's 32 bytes
  Error read(std::shared_ptr<const Table>* table);

  std::string path_;
  mutable std::mutex mutex_;  // guards the fields below, never across a file's write
  std::shared_ptr<const Table> table_ = std::make_shared<Table>();
  std::map<std::string, std::int64_t> uses_;  // by key ID, not yet written
};

}  // namespace palaver::auth
