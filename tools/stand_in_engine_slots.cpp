#include "stand_in_engine_slots.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "stand_in_engine.h"

namespace stand_in::engine::slots {

namespace {

constexpr std::size_t kTokenBytes = 4;
constexpr std::string_view kFileHead = "stand-in-engine slot\nmodel: ";

struct Slot {
  std::string held;  // the text whose tokens the slot holds
  bool busy = false;
  long long lastUsedNs = 0;
};

std::vector<Slot>& all() {
  static std::vector<Slot> slots(static_cast<std::size_t>(settings.slots));
  return slots;
}

long long tokens(std::size_t bytes) {
  return static_cast<long long>((bytes + kTokenBytes - 1) / kTokenBytes);
}

// The tokens that `held` and `prompt` share from their start: whole pieces of 4 bytes only.
long long shared(const std::string& held, const std::string& prompt) {
  std::size_t n = 0, most = std::min(held.size(), prompt.size());
  while (n < most && held[n] == prompt[n]) ++n;
  return static_cast<long long>(n / kTokenBytes);
}

// Waits `us` microseconds; false when the client went away first.
awaitable<bool> pauseUs(Connection& c, long long us) {
  if (c.gone) co_return false;
  c.wake.expires_after(std::chrono::microseconds(us));
  co_await c.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !c.gone;
}

// The next script record of kind "slot" for `action`.
const Record* take(const std::string& action) {
  static std::map<std::string, std::size_t> used;
  std::size_t seen = 0;
  for (const auto& r : settings.script) {
    if (r.kind != "slot" || r.get("action").value_or("") != action) continue;
    if (seen++ == used[action]) {
      ++used[action];
      return &r;
    }
  }
  return nullptr;
}

// llama.cpp's rule for the names of slot files, as far as a name of ASCII goes.
bool validFilename(const std::string& f) {
  if (f.empty() || f.size() > 255 || f.front() == ' ' || f.back() == ' ' || f.back() == '.')
    return false;
  for (unsigned char c : f) {
    if (c < 0x20 || c == 0x7f ||
        std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return f.find("..") == std::string::npos && f != ".";
}

std::string fileText(const std::string& held) {
  return std::string(kFileHead) + settings.model + "\n" + held;
}

// The slot's text from a file's, when it is a slot file of this model.
std::optional<std::string> heldIn(const std::string& text) {
  std::string head = std::string(kFileHead) + settings.model + "\n";
  if (!text.starts_with(head)) return std::nullopt;
  return text.substr(head.size());
}

// The texts are views of literals: a std::string made for a parameter would be a temporary in
// the caller's co_await, which g++ 12 destroys twice.
awaitable<void> refuse(Connection& c, int status, std::string_view message, std::string_view type) {
  std::string body = errorBody(status, std::string(message), std::string(type));
  co_await answer(c, static_cast<http::status>(status), body);
}

}  // namespace

int count() {
  return settings.slots;
}

Use::~Use() {
  if (slot_ < 0) return;
  Slot& s = all()[static_cast<std::size_t>(slot_)];
  // A completion cut short leaves what it had evaluated.
  s.held = done_ ? prompt_ + generated_ : s.held.substr(0, shared(s.held, prompt_) * kTokenBytes);
  s.busy = false;
  s.lastUsedNs = monotonicNs();
}

awaitable<bool> Use::take(Connection& c, int wanted, const std::string& prompt) {
  std::vector<Slot>& slots = all();
  int k = wanted;
  if (k >= static_cast<int>(slots.size())) co_return false;
  while (k < 0) {
    long long most = 0, oldest = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].busy) continue;
      long long s = shared(slots[i].held, prompt);
      if (k < 0 || s > most || (s == most && slots[i].lastUsedNs < oldest)) {
        k = static_cast<int>(i);
        most = s;
        oldest = slots[i].lastUsedNs;
      }
    }
    if (k < 0) {
      waited_ = true;
      if (!co_await pauseUs(c, 1000)) co_return false;
    }
  }
  Slot& s = slots[static_cast<std::size_t>(k)];
  while (s.busy) {  // llama.cpp defers the task until the slot is free
    waited_ = true;
    if (!co_await pauseUs(c, 1000)) co_return false;
  }
  s.busy = true;
  slot_ = k;
  prompt_ = prompt;
  long long n = tokens(prompt.size());
  evaluated_ = std::max(n - shared(s.held, prompt), std::min(n, 1LL));
  if (!co_await pauseUs(c, evaluated_ * settings.evalUsPerToken)) co_return false;
  done_ = true;
  co_return true;
}

awaitable<bool> answeredAction(Connection& c, http::verb method, const std::string& target,
                               const std::string& body, json::object* end) {
  std::string path = target.substr(0, target.find('?'));
  if (method != http::verb::post || !path.starts_with("/slots/")) co_return false;
  if (settings.slotDir.empty()) {
    co_await refuse(c, 501,
                    "This server does not support slots action. Start it with `--slot-save-path`",
                    "not_supported_error");
    co_return true;
  }
  std::string number = path.substr(7), action;
  if (std::size_t q = target.find("?action="); q != std::string::npos)
    action = target.substr(q + 8);
  int k = -1;
  if (!number.empty() && number.size() < 5 &&
      number.find_first_not_of("0123456789") == std::string::npos) {
    k = std::stoi(number);
  }
  (*end)["action"] = action;
  if (k < 0) {
    co_await refuse(c, 400, "Invalid slot ID", "invalid_request_error");
    co_return true;
  }
  (*end)["slot"] = k;
  if (action != "save" && action != "restore" && action != "erase") {
    co_await refuse(c, 400, "Invalid action", "invalid_request_error");
    co_return true;
  }
  std::string filename;
  if (action != "erase") {
    boost::system::error_code bad;
    json::value v = json::parse(body, bad);
    if (!bad && v.is_object() && v.as_object().contains("filename") &&
        v.as_object().at("filename").is_string()) {
      filename = v.as_object().at("filename").as_string();
    }
    if (!validFilename(filename)) {
      co_await refuse(c, 400, "Invalid filename", "invalid_request_error");
      co_return true;
    }
    (*end)["filename"] = filename;
  }
  const Record* r = take(action);
  if (r && !co_await pause(c, r->number("delay_ms", 0))) co_return true;
  if (r && r->number("hang", 0)) {
    while (co_await pause(c, 3600 * 1000)) {
    }
    co_return true;
  }
  if (co_await answeredWithStatus(c, r)) co_return true;
  if (k >= count()) {
    co_await refuse(c, 400, "Invalid slot ID", "invalid_request_error");
    co_return true;
  }
  Slot& s = all()[static_cast<std::size_t>(k)];
  bool waited = false;
  while (s.busy) {  // deferred, as a completion in the slot is
    waited = true;
    if (!co_await pauseUs(c, 1000)) co_return true;
  }
  (*end)["slot_waited"] = waited;
  long long t0 = monotonicNs();
  auto ms = [t0] { return static_cast<double>(monotonicNs() - t0) / 1e6; };
  std::string file = settings.slotDir + "/" + filename, answerText;
  if (action == "erase") {
    answerText = json::serialize(json::object{{"id_slot", k}, {"n_erased", tokens(s.held.size())}});
    s.held.clear();
  } else if (action == "save") {
    std::string text = fileText(s.held);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    answerText = json::serialize(json::object{{"id_slot", k},
                                              {"filename", filename},
                                              {"n_saved", tokens(s.held.size())},
                                              {"n_written", text.size()},
                                              {"timings", {{"save_ms", ms()}}}});
  } else {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::optional<std::string> held = in ? heldIn(text.str()) : std::nullopt;
    if (!held) {
      s.held.clear();
      (*end)["restored"] = false;
      co_await refuse(
          c, 400,
          "Unable to restore slot, no available space in KV cache or invalid slot save file",
          "invalid_request_error");
      co_return true;
    }
    s.held = *held;
    (*end)["restored"] = true;
    answerText = json::serialize(json::object{{"id_slot", k},
                                              {"filename", filename},
                                              {"n_restored", tokens(s.held.size())},
                                              {"n_read", text.str().size()},
                                              {"timings", {{"restore_ms", ms()}}}});
  }
  (*end)["slot_tokens"] = tokens(s.held.size());
  co_await answer(c, http::status::ok, answerText);
  co_return true;
}

}  // namespace stand_in::engine::slots
