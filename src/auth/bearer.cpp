#include "auth/bearer.h"

#include "auth/addresses.h"
#include "auth/auth_state.h"
#include "base/log.h"
#include "base/metrics.h"
#include "web/openai_error.h"

namespace palaver::auth {
namespace {

bool bearerPath(std::string_view path) {
  return web::isOpenAIPath(path) || path == "/api/v0" || path.starts_with("/api/v0/");
}

std::optional<ApiKeys::Found> findKey(std::string_view key) {
  KeysState* keys = keysState();
  std::optional<ApiKeys::Found> found = keys ? keys->keys.find(key) : std::nullopt;
  // A deleted account's keys let nobody in, as its sessions do.
  PasswordState* password = passwordState();
  if (found && password && !password->accounts.find(found->name)) found.reset();
  return found;
}

}  // namespace

std::optional<std::string_view> bearerKey(const Request& r) {
  if (!bearerPath(r.path)) return std::nullopt;
  std::optional<std::string_view> key;
  int fields = 0;
  for (const auto& [name, value] : r.headers) {
    if (!web::equalsIgnoreCase(name, "Authorization")) continue;
    ++fields;
    std::string_view v = web::trimBlanks(value);
    std::string_view scheme = v.substr(0, v.find_first_of(" \t"));
    if (web::equalsIgnoreCase(scheme, "Bearer")) key = web::trimBlanks(v.substr(scheme.size()));
  }
  if (key && fields > 1) return std::string_view{};
  return key;
}

std::pair<Cookie, Error> keyIdentity(std::string_view key) {
  std::optional<ApiKeys::Found> found = findKey(key);
  if (!found) return {Cookie{}, {ErrorKind::Unauthorized, "invalid API key"}};
  return {Cookie{found->name}, {}};
}

Error admitBearer(Response& w, const Request& r, std::string_view key) {
  PasswordState* password = passwordState();
  std::string address = addressKey(remoteHost(r.remoteAddr));
  auto now = Lockouts::Clock::now();
  if (password) {
    if (auto wait = password->lockouts.addressLockedOut(address, now); wait.count()) {
      w.setHeader("Retry-After", std::to_string(wait.count()));
      web::writeOpenAIError(
          w, 429, "too many failed sign-ins from this address: try again in " + minutesText(wait),
          "rate_limit_exceeded");
      return badInput("too many failed sign-ins");
    }
  }
  if (std::optional<ApiKeys::Found> found = findKey(key)) {
    keysState()->keys.noteUse(found->id, unixNow());
    return {};
  }
  metrics::figures().keyRefusals.add();
  if (password) {
    for (const std::string& line : password->lockouts.failAddress(address, now)) logLine(line);
  }
  w.setHeader("WWW-Authenticate", "Bearer");
  web::writeOpenAIError(w, 401, "invalid API key", "invalid_api_key");
  return {ErrorKind::Unauthorized, "invalid API key"};
}

}  // namespace palaver::auth
