#include "chat/fork.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/history.h"
#include "chat/models.h"
#include "chat/settings.h"
#include "runner/files.h"
#include "runner/slot_file.h"
#include "store/chat_id.h"
#include "store/durable.h"
#include "store/settings.h"
#include "store/title.h"

namespace palaver::chat {
namespace {

constexpr std::string_view kForkSuffix = " (fork)";

// The chat's own small files, which a fork keeps as they are; its model and settings it keeps
// through store/settings.h.
constexpr std::string Session::*kOwnFiles[] = {&Session::initialPromptF, &Session::reversePromptF,
                                               &Session::formatF};

bool parseTurn(std::string_view text, std::size_t* k) {
  if (text.empty() || text.size() > 18) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *k);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string forkTitle(std::string_view title) {
  if (title.empty()) title = store::kUntitled;
  std::size_t keep = 0, characters = 0;
  while (keep < title.size() && characters < store::kMaxTitle - kForkSuffix.size()) {
    keep += decodeRune(title.substr(keep)).size;
    ++characters;
  }
  return std::string(title.substr(0, keep)) + std::string(kForkSuffix);
}

// `from` copied to `to` (which must not exist) with its mode: shared blocks where the file system
// can, else copied by the kernel. A large file is flushed here, so that the store's flush of the
// new chat, under the user's lock, finds little left to do.
Error copyFile(const std::string& from, const std::string& to, bool flush) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return systemError("open", from, errno);
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return systemError("open", to, err);
  }
  Error e;
  if (::ioctl(out, FICLONE, in) != 0) e = runner::copyBytes(in, out, from, to);
  if (!e && flush && ::fsync(out) != 0) e = systemError("fsync", to, errno);
  ::close(in);
  ::close(out);
  return e;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A file of the original's prompt cache, copied only while no turn of it runs, the one time
// that anything writes it: the copy holds what a finished run left, or there is none and the
// fork's first turn evaluates its prompt whole.
bool copyWhileNoTurn(const ChatRef& chat, const std::string& id, const std::string& from,
                     const std::string& to, bool flush) {
  auto inTurn = [&] {
    auto busy = chatStore().busy(chat.user);
    return busy && busy->first == id;
  };
  struct stat before {
  }, after{};
  if (::stat(from.c_str(), &before) != 0 || inTurn()) return false;
  Error e = copyFile(from, to, flush);
  if (!e && (inTurn() || ::stat(from.c_str(), &after) != 0 || !sameFile(before, after)))
    e = Error(ErrorKind::Conflict, "a turn of the chat began meanwhile");
  if (!e) return true;
  ::unlink(to.c_str());
  logLine(chat.user + ": the fork of chat " + id + " has no copy of " + from + ": " + e.text());
  return false;
}

// A server that keeps each chat's evaluated prompt in a slot file of its own
// (runner/slot_file.h) starts the fork from a copy of the original's, put in place by a rename
// that replaces nothing: a file that a turn of the fork has saved meanwhile is the newer.
void copySlotFile(const ChatRef& chat, const std::string& id, const std::string& fork,
                  const Session& from) {
  std::shared_ptr<const Models> list = models();
  const Model* model = list->find(modelIdOf(from.sessionD, *list));
  if (!model) return;
  std::string original = runner::slotFileOf(model->command, runner::chatSlotName(chat.user, id));
  std::string copy = runner::slotFileOf(model->command, runner::chatSlotName(chat.user, fork));
  if (original.empty() || copy.empty()) return;
  std::string tmp = copy + ".new";
  ::unlink(tmp.c_str());
  if (!copyWhileNoTurn(chat, id, original, tmp, false)) return;
  if (Error e = store::renameNoReplace(tmp, copy)) {
    ::unlink(tmp.c_str());
    logLine(chat.user + ": the fork " + fork + " keeps its own slot file: " + e.text());
  }
}

// The fork's files, made in `staging`.
Error stage(const ChatRef& chat, const std::string& id, const Session& from, const History& h,
            std::size_t k, const std::string& staging) {
  if (::mkdir(staging.c_str(), 0777) != 0) return systemError("mkdir", staging, errno);
  Session to = sessionAt(staging);
  if (::mkdir(to.chatD.c_str(), 0777) != 0) return systemError("mkdir", to.chatD, errno);
  for (auto file : kOwnFiles) {
    Error e = copyFile(from.*file, to.*file, false);
    if (e && !(file == &Session::formatF && e.code() == ENOENT)) return e;
  }
  std::string model, problem;
  store::Settings settings;
  if (Error e = store::readChatModel(from.sessionD, &model)) return e;
  if (Error e = store::readChatSettings(from.sessionD, &settings, &problem)) return e;
  if (Error e = store::writeNewChatModel(staging, model)) return e;
  if (Error e = store::writeNewChatSettings(staging, settings)) return e;
  const auto& turns = h.record.turns;
  std::size_t end = k < turns.size() ? turns[k].begin : h.transcript.size();
  store::TurnRecord record;
  record.turns.assign(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(k));
  record.context = h.record.context;
  // A window that began before turn K still fits, and its turns are what the prompt cache holds
  // after the initial prompt; one that began later knows nothing of the fork's turns: the
  // fork's first turn finds its own from the figures.
  record.windowFirst = h.record.windowFirst < k || k == turns.size() ? h.record.windowFirst : 0;
  if (Error e = writeFile(to.turnsF, store::formatTurnRecord(record), 0666)) return e;
  if (Error e = writeFile(to.promptF, std::string_view(h.transcript).substr(0, end), 0666))
    return e;
  if (Error e = store::syncPath(to.promptF)) return e;
  copyWhileNoTurn(chat, id, from.cacheF, to.cacheF, true);
  return {};
}

// Every entry of `staging` moved into `dir`.
Error moveEntries(const std::string& staging, const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(staging.c_str()), ::closedir);
  if (!d) return systemError("opendir", staging, errno);
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::rename((staging + "/" + name).c_str(), (dir + "/" + name).c_str()) != 0)
      return systemError("rename", staging + "/" + name + " " + dir + "/" + name, errno);
  }
  return {};
}

Error gone(Error e) {
  if (e.kind() == ErrorKind::NoChat) return {ErrorKind::NotFound, "no such chat"};
  return e;
}

}  // namespace

boost::asio::awaitable<Error> handleAPIChatFork(web::Response& w, web::Request& r, ChatRef chat) {
  std::size_t k = 0;
  if (!parseTurn(r.postForm.get("Turn"), &k)) co_return badInput("bad turn");
  store::ChatInfo info;
  std::string dir;
  if (Error e = chatStore().describe(chat.user, chat.id, &info, &dir)) co_return e;
  Session from = sessionAt(dir);
  History h;
  if (Error e = loadHistory(from, true, true, &h)) co_return gone(e);
  if (k > h.record.turns.size()) co_return badInput("bad turn");

  std::string staging = chatStore().userD(chat.user) + "/.tmp-" + store::newChatId() + ".d";
  if (Error e = stage(chat, info.id, from, h, k, staging)) {
    store::removeTree(staging);
    co_return e.code() == ENOENT ? gone(Error(ErrorKind::NoChat, e.text())) : e;
  }
  store::NewChat made{forkTitle(info.title), std::nullopt, store::Origin{info.id, k}};
  std::string id;
  Error e = chatStore().create(
      chat.user, made, [&staging](const std::string& into) { return moveEntries(staging, into); },
      &id);
  // A delete of the user's last chat meanwhile lets the store forget the user, and the store
  // that reads the user's chats again removes what it finds under a temporary name.
  bool vanished = e && ::access(staging.c_str(), F_OK) != 0;
  store::removeTree(staging);
  if (vanished) co_return Error(ErrorKind::NotFound, "no such chat");
  if (e) co_return e;
  copySlotFile(chat, info.id, id, from);
  w.writeHeader(201);
  w.write("{\"id\":\"" + id + "\"}\n");
  co_return Error{};
}

}  // namespace palaver::chat
