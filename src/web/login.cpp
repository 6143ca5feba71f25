#include "web/cookie.h"
#include "web/dispatch.h"
#include "web/form.h"
#include "web/pages.h"

namespace palaver::web {

// Sign-in by name: GET shows the form; POST takes the posted "Name" (of exactly "/login"; on
// other sign-in paths the cookie already held) and sets it as the identity cookie.
Error handleLogin(Response& w, Request& r) {
  if (r.method == "GET") {
    w.write(htmlLogin);
    return {};
  }
  if (r.method != "POST") return handleNotFound(w, r);
  if (Error e = parseForm(r)) return e;
  auto [cookie, err] = ParseCookie(r);
  if (err) return err;
  cookie.Inject(w);
  redirect(w, r, "/");
  return {};
}

}  // namespace palaver::web
