#pragma once
// The stand-in engine's output forms: a connection and its waits, a whole answer, the scripted
// stream of pieces with each of its ends, a priming's answer. What each API puts in them is in
// stand_in_engine_apis.h.
//
// g++ 12 destroys a temporary inside a co_await expression twice: every argument of the
// coroutines here is a named variable of the caller, passed by reference and awaited at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "stand_in_engine_script.h"

namespace stand_in::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using asio::awaitable;

// A JSON string of raw bytes: quotes, backslashes and control characters escaped, every other
// byte as it is, so that a script can make the engine send text that is no valid UTF-8.
std::string jsonString(std::string_view bytes);

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)), wake(stream.get_executor()) {}
  beast::tcp_stream stream;
  asio::steady_timer wake;  // every wait of the answer; cancelled when the client goes
  bool gone = false;
  bool over = false;
};

// Reads from the client while the answer is written: the end of its side of the connection
// is the client going away.
awaitable<void> watchClient(std::shared_ptr<Connection> c);

// Waits `ms`; false when the client went away first.
awaitable<bool> pause(Connection& c, long ms);

awaitable<bool> send(Connection& c, const std::string& bytes);
// The head of an event stream, chunked and closed after it, and its last chunk: false (the
// connection gone) when the client is no longer there.
awaitable<bool> beginEvents(Connection& c);
awaitable<void> endEvents(Connection& c);
awaitable<void> answer(Connection& c, http::status status, const std::string& body);
std::string errorBody(int status, const std::string& message, const std::string& type);
// The scripted error answer, when record `r` has a status: whether it was sent.
awaitable<bool> answeredWithStatus(Connection& c, const Record* r);

struct Outcome {
  long id = 0;
  long pieces = 0;
  long long lastPieceNs = 0;
  long long promptN = 0;  // the prompt's tokens evaluated, as the end tells them
  std::string text;       // the pieces sent
};

// `room`: the most pieces the context leaves, or -1 for no limit.
awaitable<void> stream(Connection& c, const Record* r, bool llama, const json::object& request,
                       long long room, Outcome* out);
awaitable<void> prime(Connection& c, const Record* r, bool llama, const Outcome& out);

}  // namespace stand_in::engine
