#include "web/dispatch.h"

#include "base/config.h"
#include "base/files.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/text.h"
#include "web/assets.h"
#include "web/openai_error.h"
#include "web/operations.h"
#include "web/pages.h"

namespace palaver::web {
namespace {

RouteHandler chatBotRoute;
RouteHandler openAIRoute;

// Until the entry point hands over its gate, nobody comes in.
Gate gate{
    .admit = [](Response&, const Request&) { return Error(); },
    .identify =
        [](const Request&) {
          return std::pair{std::string(), badInput("nobody signs in")};
        },
    .answerSignedOut = [](Response&, const Request&) {},
    .login = [](Response& w, Request& r) -> boost::asio::awaitable<Error> {
      co_return handleNotFound(w, r);
    },
    .logout = [](Response& w, Request& r) -> boost::asio::awaitable<Error> {
      co_return handleNotFound(w, r);
    },
};

void writeError(Response& w, const Error& err) {
  ErrorAnswer answer = errorAnswer(err);
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(answer.status);
  w.write(answer.text);
  w.write("\n");
}

}  // namespace

// A failure of the service itself shows no detail but what its answer names: its error, which
// may name paths and commands, is only logged.
ErrorAnswer errorAnswer(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::BadInput:
      return {400, escapeControls(err.text())};
    case ErrorKind::TooLarge:
      return {413, "request body too large"};
    case ErrorKind::NoChat:
      return {404, "no chat"};
    case ErrorKind::NotFound:
      return {404, escapeControls(err.text())};
    case ErrorKind::Conflict:
      return {409, escapeControls(err.text())};
    case ErrorKind::Unauthorized:
      return {401, escapeControls(err.text())};
    case ErrorKind::Forbidden:
      return {403, escapeControls(err.text())};
    case ErrorKind::Internal:
      break;
  }
  return {500, err.answer().empty() ? "internal server error" : escapeControls(err.answer())};
}

void setGate(Gate g) {
  gate = std::move(g);
}

void setChatBotRoute(RouteHandler route) {
  chatBotRoute = std::move(route);
}

void setOpenAIRoute(RouteHandler route) {
  openAIRoute = std::move(route);
}

boost::asio::awaitable<void> handle(Response& w, Request& r) {
  // Health checks and scrapes come from load balancers and monitors, not through the
  // authenticating proxy; /metrics keeps its own list of addresses.
  bool probe =
      (r.path == "/healthz" || r.path == "/metrics") && (r.method == "GET" || r.method == "HEAD");
  Error err = probe ? Error() : gate.admit(w, r);
  // Who the log line names, once the request is admitted: a key or session that the gate took
  // is the user's even when the keys file was read again in between. For exactly "/login" the
  // form is not read yet here, so the name is empty.
  std::string user = gate.identify(r).first;
  if (!err) err = co_await _handle(w, r);
  std::string line = user + ": " + r.method + " " + r.path;
  if (err) line += ": " + err.text();
  logLine(line);
  if (err && !w.written()) {
    if (isOpenAIPath(r.path)) {
      writeOpenAIErrorFor(w, err);
    } else {
      writeError(w, err);
    }
  }
  // An answer that no client will read (it went away first) is not counted.
  if (w.stream || !r.cancel.ended()) metrics::countHttpAnswer(w.written() ? w.status : 200);
}

boost::asio::awaitable<Error> _handle(Response& w, Request& r) {
  std::string_view rest = r.path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string_view first = rest.substr(0, rest.find('/'));
  bool read = r.method == "GET" || r.method == "HEAD";
  if (r.path == "/healthz" && read) co_return handleHealthz(w, r);
  if (r.path == "/metrics" && read) co_return handleMetrics(w, r);
  if (first == "api") co_return co_await handleAPI(w, r);
  if (isOpenAIPath(r.path)) co_return co_await handleOpenAI(w, r);
  if (first == "login") co_return co_await gate.login(w, r);
  if (r.path == "/logout" && r.method == "POST") co_return co_await gate.logout(w, r);
  co_return handleUI(w, r);
}

Error handleUI(Response& w, Request& r) {
  if (const Asset* asset = findAsset(r.path); asset && (r.method == "GET" || r.method == "HEAD"))
    return handleAsset(w, r, *asset);
  if (auto [user, err] = gate.identify(r); err) {
    gate.answerSignedOut(w, r);
    return err;
  }
  if (r.path == "/") {
    w.write(htmlIndex);
    return {};
  }
  if (r.path == "/chatbot") {
    if (!Config.Debug) {
      w.write(htmlChatBot);
      return {};
    }
    // Read afresh on every request, so that an edit shows on the next reload.
    std::string page;
    if (Error e = readFile("./template.d/chatbot.html", &page)) return e;
    w.write(page);
    return {};
  }
  return handleNotFound(w, r);
}

boost::asio::awaitable<Error> handleAPI(Response& w, Request& r) {
  if (auto [user, err] = gate.identify(r); err) {
    gate.answerSignedOut(w, r);
    co_return err;
  }
  // The chat route answers every path of its two families, the ones it does not know too.
  auto family = [&r](std::string_view root) {
    return r.path == root || (r.path.starts_with(root) && r.path[root.size()] == '/');
  };
  bool chatBot = family("/api/v0/chatbot") || family("/api/v0/chats") ||
                 r.path == "/api/v0/formats" || r.path == "/api/v0/models";
  if (chatBot && chatBotRoute) co_return co_await chatBotRoute(w, r);
  co_return handleNotFound(w, r);
}

// The API's clients are programs: a request without a user is told so in the API's own terms,
// never sent to a sign-in page.
boost::asio::awaitable<Error> handleOpenAI(Response& w, Request& r) {
  if (auto [user, err] = gate.identify(r); err) {
    w.setHeader("WWW-Authenticate", "Bearer");
    writeOpenAIError(w, 401, "no API key: send one as Authorization: Bearer KEY",
                     "invalid_api_key");
    co_return err;
  }
  if (openAIRoute) co_return co_await openAIRoute(w, r);
  writeOpenAIError(w, 404, "no such route: " + r.method + " " + r.path);
  co_return badInput("not found: " + r.method + " " + r.path);
}

Error handleNotFound(Response& w, const Request& r) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
  return badInput("not found: " + r.method + " " + r.path);
}

void redirect(Response& w, const Request& r, std::string_view url) {
  w.setHeader("Location", std::string(url));
  if (r.method == "GET" || r.method == "HEAD")
    w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(307);
  if (r.method == "GET") {
    std::string body = "<a href=\"";
    body.append(url).append("\">Temporary Redirect</a>.\n\n");
    w.write(body);
  }
}

}  // namespace palaver::web
