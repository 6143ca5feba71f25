#pragma once
// The server's inside, shared by its files: listener.cpp (the acceptor, the serving loops, the
// list of connections, draining and closing), connection.cpp (a connection's session) with
// serve.h (its requests and answers) and tls_session.cpp (a connection's TLS handshake and
// close).

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "web/heap_trim.h"
#include "web/http.h"
#include "web/server.h"

namespace palaver::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  // Its executor is its serving loop's, which one thread runs: the connection's handlers run
  // one after another, as on a strand of its own ("the connection's strand").
  tcp::socket socket;
  Cancel cancel;      // of the request in progress
  Cancel closing;     // of the connection: ends when the server closes it
  bool busy = false;  // a request has come and is not answered yet; on the strand
  std::list<std::shared_ptr<Connection>>::iterator entry;  // in the server's list
};

struct Server::Impl {
  Impl(std::int64_t p, Handler h) : port(p), handler(std::move(h)) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(std::shared_ptr<Connection> conn);
  // The handshake, the requests over the TLS stream, and its close.
  asio::awaitable<void> serveTls(std::shared_ptr<Connection> conn, const std::string& remote);
  // The requests of one connection, over the plain socket or its TLS stream (serve.h; made in
  // connection.cpp and tls_session.cpp).
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Connection> conn, Stream& stream,
                              const std::string& remote);
  template <class Stream>
  asio::awaitable<void> writeRaw(Stream& stream, std::string_view bytes);
  struct Streaming;
  template <class Stream>
  asio::awaitable<void> writeStream(Stream& stream, Response& w, unsigned version, Streaming& st);
  asio::awaitable<void> closeAfterUnreadBody(Connection& conn, beast::flat_buffer& buffer);
  void shutdown();
  void startDraining();
  void closeConnections();
  void stopLoops();
  void startSession(tcp::socket socket);
  void remove(Connection& conn);
  Error listen();

  std::int64_t port;
  Handler handler;
  std::unique_ptr<asio::ssl::context> tls;  // set: HTTPS only
  // One event loop per serving thread, and each connection on one of them, like the workers of
  // nginx: a connection's events are handled by the thread that waits for them. With one loop
  // for all threads, every event passed through one lock and woke another thread.
  //
  // The acceptor has a loop and a thread of its own, which serve no connection: Asio keeps the
  // state of every socket it has registered for ever, for the next socket, in the heap of the
  // thread that accepted it. Amid the connections' own objects those states held every page of
  // a peak's heap after its connections were gone; on their own they fill pages of their own.
  asio::io_context ioc{1};                               // the acceptor's
  std::vector<std::unique_ptr<asio::io_context>> loops;  // the serving loops, made by serve()
  std::size_t next = 0;  // the next connection's loop; accept strand
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(ioc);
  tcp::acceptor acceptor{acceptStrand};
  Error ended;  // why serving ended

  std::mutex mutex;  // guards the fields below
  bool closing = false;
  std::list<std::shared_ptr<Connection>> connections;
  std::condition_variable noConnections;
  PeakTrim peak;

  std::atomic<bool> draining{false};  // no request is taken after the one in progress
};

}  // namespace palaver::web
