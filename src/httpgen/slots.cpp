#include "httpgen/slots.h"

#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdlib>

#include "httpgen/endpoint.h"
#include "httpgen/output.h"
#include "httpgen/stream.h"

namespace palaver::httpgen {

namespace json = boost::json;

namespace {

constexpr std::size_t kAnswerLimit = 64 * 1024;  // a slot action's answer is a few numbers

// A decimal number of at most four digits and nothing else.
int slotNumber(const char* text) {
  if (!text || !*text) return -1;
  int n = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || c - text > 3) return -1;
    n = n * 10 + (*c - '0');
  }
  return n;
}

bool hasSlotId(std::string_view message) {
  std::string lower;
  for (char c : message) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("slot id") != std::string::npos;
}

struct Action {
  SlotReply reply = SlotReply::NoAnswer;
  std::string says;  // the server's words, or the transfer's, for a note
};

Action act(const Options& o, const Post& base, const SlotFile& f, std::string_view action,
           std::string_view counted) {
  Post p = base;
  boost::urls::url u(endpointAt(o.url, "/slots/" + std::to_string(f.slot)).url);
  u.set_encoded_query("action=" + std::string(action));
  p.url = u.buffer();
  json::object body;
  if (action != "erase") body["filename"] = f.name;
  p.body = json::serialize(body);
  p.accept = "application/json";
  p.timeoutMs = o.slotTimeoutMs;
  std::string answer;
  Answer a = post(p, &answer, kAnswerLimit);
  Action out;
  if (a.status == 0 || (!a.error.empty() && a.errorBody.empty())) {
    out.says = oneLine(a.error.empty() ? "no answer" : a.error);
    return out;
  }
  out.reply =
      judgeSlotReply(a.status, a.status >= 200 && a.status <= 299 ? answer : a.errorBody, counted);
  out.says =
      out.reply == SlotReply::Garbage ? "the answer is no slot answer: " + oneLine(answer, 120)
      : a.status >= 200 && a.status <= 299
          ? std::string()
          : "the server answered " + std::to_string(a.status) + ": " + errorMessage(a.errorBody);
  return out;
}

// What every failure but a refusal of the file means for the run.
SlotUse notUsed(const Action& a, const SlotFile& f, std::string_view action) {
  SlotUse use;
  std::string slot = "slot " + std::to_string(f.slot);
  switch (a.reply) {
    case SlotReply::Unsupported:
      use.unsupported = true;
      use.note = "the server keeps no slot files (" + a.says +
                 "): start llama.cpp's server with --slot-save-path DIR, and -np as palaver's "
                 "-chatbot-runs; until then each turn evaluates as much as the server's slot holds";
      break;
    case SlotReply::NoRoutes:
      use.unsupported = true;
      use.note = "the server has no slot actions (" + a.says +
                 "): a server that is not llama.cpp's keeps no slot files; each turn evaluates as "
                 "much as the server's own cache holds";
      break;
    case SlotReply::NoSuchSlot:
      use.note = "the server has no " + slot + " (" + a.says +
                 "): start it with -np at least palaver's -chatbot-runs; this run goes on without";
      break;
    default:
      use.note = "the " + std::string(action) + " of " + slot + " failed (" + a.says +
                 "); this run goes on without slot files";
  }
  return use;
}

}  // namespace

SlotFile slotFileOf(const Options& o) {
  SlotFile f;
  const char* slot = std::getenv("PALAVER_RUN_SLOT");
  if (!slot) return f;
  f.slot = slotNumber(slot);
  if (f.slot < 0) {
    f.problem = "PALAVER_RUN_SLOT is no slot number";
    return f;
  }
  f.slot += o.slotBase;
  if (o.api != Api::Llama) {
    f.problem =
        "the OpenAI API keeps no slot files: each turn evaluates as much as the server's own "
        "prefix cache holds (vLLM: --enable-prefix-caching)";
    return f;
  }
  const char* chat = std::getenv("PALAVER_CHAT");
  std::string_view name = chat ? chat : "";
  if (name.empty()) return f;  // a run of no chat: nothing to keep
  if (!safeSlotName(name)) {
    f.problem = "PALAVER_CHAT is no name for a slot file";
    return f;
  }
  f.name = o.slotPrefix + "-" + std::string(name) + ".bin";
  return f;
}

SlotReply judgeSlotReply(long status, std::string_view body, std::string_view counted) {
  if (status >= 200 && status <= 299) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) return SlotReply::Garbage;
    auto it = v.as_object().find(counted);
    bool count =
        it != v.as_object().end() &&
        ((it->value().is_int64() && it->value().as_int64() >= 0) || it->value().is_uint64());
    return count ? SlotReply::Done : SlotReply::Garbage;
  }
  if (status == 501) return SlotReply::Unsupported;
  if (status == 404 || status == 405) return SlotReply::NoRoutes;
  if (hasSlotId(errorMessage(body))) return SlotReply::NoSuchSlot;
  return SlotReply::Refused;
}

SlotUse restoreSlot(const Options& o, const Post& base, const SlotFile& f) {
  Action a = act(o, base, f, "restore", "n_restored");
  if (a.reply == SlotReply::Done) return {true, false, {}};
  if (a.reply != SlotReply::Refused) return notUsed(a, f, "restore");
  // No file, a damaged one, another model's: the slot is empty now, the prompt is evaluated
  // whole, and the save after it makes the file anew.
  return {true, false,
          "the server could not restore " + f.name + " into slot " + std::to_string(f.slot) + " (" +
              a.says + "): the transcript is evaluated from the start"};
}

SlotUse eraseSlot(const Options& o, const Post& base, const SlotFile& f) {
  Action a = act(o, base, f, "erase", "n_erased");
  if (a.reply == SlotReply::Done) return {true, false, {}};
  return notUsed(a, f, "erase");
}

std::string saveSlot(const Options& o, const Post& base, const SlotFile& f) {
  Action a = act(o, base, f, "save", "n_saved");
  if (a.reply != SlotReply::Done) {
    return "the save of slot " + std::to_string(f.slot) + " as " + f.name + " failed (" +
           (a.says.empty() ? std::string("no details") : a.says) +
           "): the turn stands, and the chat's next turn evaluates more";
  }
  if (o.slotDir.empty()) return {};
  // palaver removes a deleted chat's file where --slot-dir says: a wrong one would keep them all.
  std::string path = o.slotDir + "/" + f.name;
  if (::access(path.c_str(), F_OK) == 0) return {};
  return "--slot-dir " + o.slotDir + " does not hold " + f.name +
         ", which the server has just saved: palaver cannot remove the files of deleted chats";
}

void noteForLog(std::string_view line) {
  std::string text = "palaver-note: ";
  text.append(line);
  text += '\n';
  writeErr(text);
}

}  // namespace palaver::httpgen
