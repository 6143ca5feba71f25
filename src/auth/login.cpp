// Sign-in and sign-out, for each mode.
//
// The sign-in page is one template for the name and the password mode: its lines between
// "<!-- if MODE -->" and "<!-- end if -->" are the mode's own, and every marker line goes. The
// name mode's page is the sign-in page as it was before there were modes, byte for byte.
//
// A sign-in goes back to the page that sent the browser to it: a signed-out visit leaves the
// page's address in the return cookie (auth/auth.cpp), the sign-in page puts it into its form as
// "Return", and the sign-in's redirect names it. A client that posts no "Return" goes to "/".

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/addresses.h"
#include "auth/auth_state.h"
#include "auth/cookie.h"
#include "auth/passwords.h"
#include "auth/users_file.h"
#include "base/log.h"
#include "web/dispatch.h"
#include "web/form.h"
#include "web/pages.h"

namespace palaver::auth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFailurePlaceholder =
    "<p id=\"signin-failure\" class=\"error\" role=\"alert\"></p>";

std::string pageForMode(std::string_view page, std::string_view mode) {
  std::string out;
  bool keep = true;
  while (!page.empty()) {
    std::size_t end = page.find('\n');
    std::string_view line = page.substr(0, end == std::string_view::npos ? page.size() : end + 1);
    page.remove_prefix(line.size());
    std::string_view text = web::trimBlanks(line.substr(0, line.find('\n')));
    if (text.starts_with("<!-- if ") && text.ends_with(" -->")) {
      keep = text.substr(8, text.size() - 12) == mode;
    } else if (text == "<!-- end if -->") {
      keep = true;
    } else if (keep) {
      out += line;
    }
  }
  return out;
}

const std::string& nameModePage() {
  static const std::string page = pageForMode(web::htmlLogin, "name");
  return page;
}

const std::string& passwordModePage() {
  static const std::string page = pageForMode(web::htmlLogin, "password");
  return page;
}

// Anchors in the sign-in page for what a form carries back.
constexpr std::string_view kFormStart = "<form method=\"POST\" novalidate>\n";
constexpr std::string_view kNameFocus = "autocomplete=\"username\" autofocus";
constexpr std::string_view kPasswordInput = "autocomplete=\"current-password\"";
// A typed name longer than this is not shown again: no account's name is nearly as long.
constexpr std::size_t kMaxShownName = 1024;

// `text` as the value of an attribute in double quotes.
std::string attributeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

void replaceFirst(std::string& page, std::string_view what, std::string_view with) {
  if (std::size_t at = page.find(what); at != std::string::npos)
    page.replace(at, what.size(), with);
}

// The sign-in page with what its form sends again: the page to return to once signed in, and
// after a failed sign-in the name as it was typed, with the focus on the password.
std::string formWith(std::string page, std::string_view target, std::string_view typed) {
  if (!target.empty()) {
    std::size_t at = page.find(kFormStart);
    if (at != std::string::npos) {
      page.insert(at + kFormStart.size(),
                  "        <input type=\"hidden\" name=\"Return\" value=\"" +
                      attributeValue(target) + "\">\n");
    }
  }
  if (!typed.empty() && typed.size() <= kMaxShownName) {
    replaceFirst(page, kNameFocus,
                 "autocomplete=\"username\" value=\"" + attributeValue(typed) + "\"");
    replaceFirst(page, kPasswordInput, std::string(kPasswordInput) + " autofocus");
  }
  return page;
}

// The page to return to that a sign-in page's form carries: from the cookie of the signed-out
// visit that sent the browser here, or none.
std::string returnOfVisit(const Request& r) {
  auto target = findCookie(r, kReturnCookie);
  return target && isReturnTarget(*target) ? *target : std::string();
}

// The page that a sign-in's form names to go back to, if it may be one, or none.
std::string returnOfForm(const Request& r) {
  std::string_view target = r.postForm.get("Return");
  return isReturnTarget(target) ? std::string(target) : std::string();
}

// A sign-in done: the page to return to is used up.
void forgetReturn(Response& w, const Request& r) {
  if (findCookie(r, kReturnCookie)) w.addHeader("Set-Cookie", returnCookieHeader("", r.tls));
}

// A sign-in's answer that is the password mode's page again, saying why, with the form as it
// was sent but for the password.
void answerWithPage(Response& w, const Request& r, int status, std::string_view message) {
  std::string page = formWith(passwordModePage(), returnOfForm(r), r.postForm.get("Name"));
  std::size_t at = page.find(kFailurePlaceholder);
  if (at != std::string::npos) page.insert(at + kFailurePlaceholder.size() - 4, message);
  w.writeHeader(status);
  w.write(page);
}

void seeOther(Response& w, std::string url) {
  // 303, not the 307 of the name mode's sign-in to "/": the browser follows with a GET and does
  // not send the form, and a password, a second time, to a page that may not expect it.
  w.setHeader("Location", std::move(url));
  w.writeHeader(303);
}

asio::awaitable<bool> verifyOnPool(std::string hash, std::string password) {
  bool ok = verifyPassword(hash, password);
  ::sodium_memzero(password.data(), password.size());
  co_return ok;
}

asio::awaitable<Error> signInWithPassword(Response& w, Request& r) {
  PasswordState& s = *passwordState();
  if (Error e = parseForm(r)) co_return e;
  std::string typed(r.postForm.get("Name"));
  std::string secret(r.postForm.get("Password"));
  if (secret.size() > kMaxPasswordBytes) {
    answerWithPage(w, r, 400, "The password is longer than 1024 bytes.");
    co_return badInput("a password longer than 1024 bytes");
  }
  // What counts a name's failures: its letters, as its account's name is; a name too long to
  // be an account's is counted by its first 65 letters, which no account has.
  std::string name = Cookie{typed}.MyName();
  std::string nameKey = name.substr(0, kMaxNameLetters + 1);
  std::string address = addressKey(remoteHost(r.remoteAddr));

  auto admission = s.lockouts.begin(nameKey, address, Lockouts::Clock::now());
  if (admission.verdict != Lockouts::Verdict::Admitted) {
    w.setHeader("Retry-After", std::to_string(admission.retryAfter.count()));
    if (admission.verdict == Lockouts::Verdict::Busy) {
      answerWithPage(w, r, 503, "Too many sign-ins at once: please try again in a moment.");
      co_return Error(ErrorKind::Internal, "too many sign-ins at once");
    }
    answerWithPage(
        w, r, 429,
        "Too many failed sign-ins: please try again in " + minutesText(admission.retryAfter) + ".");
    co_return badInput("too many failed sign-ins");
  }

  // An unknown name is checked against a hash of the same cost, so that it takes as long.
  auto account = name.size() <= kMaxNameLetters ? s.accounts.find(name) : std::nullopt;
  std::string hash = account ? account->hash : s.dummyHash;
  bool matched = co_await asio::co_spawn(s.hashing, verifyOnPool(std::move(hash), secret),
                                         asio::use_awaitable);
  ::sodium_memzero(secret.data(), secret.size());
  bool ok = matched && account;
  for (const std::string& line :
       s.lockouts.end(nameKey, address, !ok, account.has_value(), Lockouts::Clock::now())) {
    logLine(line);
  }
  if (!ok) {
    answerWithPage(w, r, 401, "Sign-in failed: wrong name or password.");
    co_return badInput("wrong name or password");
  }

  std::string token = s.sessions.add(name, account->stamp, unixNow());
  if (Error e = co_await persistSessions()) {
    s.sessions.remove(sha256(token));
    co_return e.withAnswer("sign-in failed: the session could not be stored");
  }
  w.addHeader("Set-Cookie", sessionCookieHeader(token, r.tls));
  forgetReturn(w, r);
  std::string target = returnOfForm(r);
  seeOther(w, target.empty() ? "/" : target);
  co_return Error();
}

// The name mode: GET shows the form; POST takes the posted "Name" (of exactly "/login"; on
// other sign-in paths the cookie already held), sets it as the identity cookie and goes to the
// posted "Return" (303) or else, as it always has, to "/" (307).
Error signInByName(Response& w, Request& r) {
  if (r.method == "GET") {
    w.write(formWith(nameModePage(), returnOfVisit(r), ""));
    return {};
  }
  if (r.method != "POST") return handleNotFound(w, r);
  if (Error e = parseForm(r)) return e;
  auto [cookie, err] = ParseCookie(r);
  if (err) return err;
  cookie.Inject(w);
  forgetReturn(w, r);
  // Back to the page asked for with a GET; "/" takes the repeated POST that the 307 makes.
  if (std::string target = returnOfForm(r); !target.empty()) {
    seeOther(w, target);
  } else {
    redirect(w, r, "/");
  }
  return {};
}

}  // namespace

asio::awaitable<Error> handleLogin(Response& w, Request& r) {
  switch (authMode()) {
    case AuthMode::Name:
      co_return signInByName(w, r);
    case AuthMode::Header:
      // The proxy in front signs users in; there is no page here.
      co_return handleNotFound(w, r);
    case AuthMode::Password:
      break;
  }
  if (r.method == "GET") {
    w.write(formWith(passwordModePage(), returnOfVisit(r), ""));
    co_return Error();
  }
  if (r.method != "POST" || r.path != "/login") co_return handleNotFound(w, r);
  co_return co_await signInWithPassword(w, r);
}

asio::awaitable<Error> handleLogout(Response& w, Request& r) {
  switch (authMode()) {
    case AuthMode::Name:
      w.addHeader("Set-Cookie", "root=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
      seeOther(w, "/login");
      co_return Error();
    case AuthMode::Header:
      w.setHeader("Content-Type", "text/plain; charset=utf-8");
      w.write("palaver takes your name from the proxy in front of it: sign out there.\n");
      co_return Error();
    case AuthMode::Password:
      break;
  }
  Error err;
  auto value = findCookie(r, kSessionCookie);
  if (value && decodeToken(*value) && passwordState()->sessions.remove(sha256(*value)))
    err = co_await persistSessions();
  w.addHeader("Set-Cookie", sessionCookieHeader("", r.tls));
  seeOther(w, "/login");
  co_return err;
}

}  // namespace palaver::auth
