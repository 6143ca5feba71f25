#pragma once
// The HTTP/1.1 server: plain TCP (or TLS, see useTls) on every interface, one coroutine per
// connection on the serving loop that took it (one thread each), keep-alive, no time limits,
// request headers up to 1 MiB. Each request carries a cancellation that ends when its handler
// returns, when the client's side of the connection ends, or when the server closes. A fault
// (exception) in the handler is logged with the client's address and closes that connection
// only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "web/http.h"

namespace palaver::web {

class Server {
 public:
  Server(std::int64_t port, Handler handler);
  ~Server();

  // Makes the listener speak HTTPS only (TLS 1.2 and newer) with the certificate chain and the
  // private key in PEM files; before serve(). The error is one line for the operator.
  Error useTls(const std::string& certF, const std::string& keyF);

  // Listens on ":port" and serves on `threads` threads until close(). Serving only ever ends
  // with an error: a failed listen, a failed accept, or "http: Server closed" after close().
  Error serve(unsigned threads);

  // Stops accepting, then closes every connection at once, idle or busy, without waiting for
  // handlers. Callable from any thread, also before serve().
  void close();

  // The first step of an orderly stop with a grace: stops accepting and closes the connections
  // that wait for a request; one whose request is in progress is closed once it has been
  // answered. close() still ends the rest. Callable from any thread.
  void drain();
  // Until every connection has closed or `limit` has passed; false then. From any thread but
  // the server's own.
  bool waitUntilIdle(std::chrono::steady_clock::duration limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palaver::web
