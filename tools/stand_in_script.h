#pragma once
// The stand-in generator's script: what each of its runs is to do, one record per line.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace stand_in {

struct Record {
  std::string kind;  // "prime" or "gen"
  std::map<std::string, std::string> values;

  bool has(const std::string& key) const { return values.count(key) != 0; }
  std::string get(const std::string& key, const std::string& otherwise) const;
  long number(const std::string& key, long otherwise) const;
};

// Parses the text of a script. On a malformed line, nothing and `*error` says why.
std::optional<std::vector<Record>> parseScript(const std::string& text, std::string* error);

}  // namespace stand_in
