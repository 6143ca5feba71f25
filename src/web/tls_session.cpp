// The TLS side of a connection: its handshake, bounded in time, the requests over the TLS
// stream, and our close_notify at its end. The loop of requests over the TLS stream is made
// here (serve.h), so that all the TLS side's code lies in this file's piece of the program.
// Nothing outside the TLS side may call into this file but serveTls: the linker takes it in
// after connection.cpp, and so the code that both make (Beast's parser, the answers) stays
// with the plain side, which every service runs.

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>

#include "base/log.h"
#include "web/serve.h"
#include "web/server_impl.h"
#include "web/tls.h"

namespace palaver::web {

using boost::system::error_code;
using namespace std::chrono_literals;
using TlsStream = beast::ssl_stream<tcp::socket&>;

namespace {

// A client has this long to finish its TLS handshake, which takes a few round trips: a
// connection that never does holds a TLS stream's buffers, several times an idle connection's.
constexpr auto kHandshakeLimit = 30s;
// The end of a TLS connection waits this long for the client's answer to ours.
constexpr auto kTlsShutdownLimit = 1s;

}  // namespace

asio::awaitable<void> Server::Impl::serveTls(std::shared_ptr<Connection> conn,
                                             const std::string& remote) {
  TlsStream stream(conn->socket, *tls);
  asio::steady_timer deadline(conn->socket.get_executor(), kHandshakeLimit);
  deadline.async_wait([conn](error_code e) {
    if (!e) conn->socket.cancel();
  });
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  deadline.cancel();
  if (ec) {
    // A plain HTTP client, a scanner, a client that gave up: only this connection ends.
    logLine("http: TLS handshake error from " + remote + ": " +
            (ec == asio::error::operation_aborted ? "timed out" : tlsErrorText(ec)));
  } else {
    co_await serve(conn, stream, remote);
    // Our close_notify, so that a body that the end of the connection ends is known whole.
    deadline.expires_after(kTlsShutdownLimit);
    deadline.async_wait([conn](error_code e) {
      if (!e) conn->socket.cancel();
    });
    co_await stream.async_shutdown(kTuple);
    deadline.cancel();  // its handler holds the connection, not this frame
  }
}

}  // namespace palaver::web
