#include "stand_in_engine_output.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <vector>

#include "stand_in_engine.h"
#include "stand_in_engine_apis.h"

namespace stand_in::engine {

std::string jsonString(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

awaitable<void> watchClient(std::shared_ptr<Connection> c) {
  char byte[512];
  for (;;) {
    auto [ec, n] = co_await c->stream.socket().async_read_some(asio::buffer(byte),
                                                               asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  if (!c->over) {
    c->gone = true;
    c->wake.cancel();
  }
}

awaitable<bool> pause(Connection& c, long ms) {
  if (c.gone) co_return false;
  c.wake.expires_after(std::chrono::milliseconds(ms));
  co_await c.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !c.gone;
}

awaitable<bool> send(Connection& c, const std::string& bytes) {
  if (c.gone) co_return false;
  auto [ec, n] = co_await asio::async_write(c.stream, http::make_chunk(asio::buffer(bytes)),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) c.gone = true;
  co_return !ec;
}

awaitable<bool> beginEvents(Connection& c) {
  http::response<http::empty_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::connection, "close");
  res.chunked(true);
  http::response_serializer<http::empty_body> head{res};
  auto [ec, n] =
      co_await http::async_write_header(c.stream, head, asio::as_tuple(asio::use_awaitable));
  if (ec) c.gone = true;
  co_return !ec;
}

awaitable<void> endEvents(Connection& c) {
  auto [ec, n] = co_await asio::async_write(c.stream, http::make_chunk_last(),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) c.gone = true;
}

awaitable<void> answer(Connection& c, http::status status, const std::string& body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::connection, "close");
  res.body() = body;
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(c.stream, res, asio::as_tuple(asio::use_awaitable));
  if (ec) c.gone = true;
}

std::string errorBody(int status, const std::string& message, const std::string& type) {
  return json::serialize(json::object{
      {"error", json::object{{"code", status}, {"message", message}, {"type", type}}}});
}

awaitable<bool> answeredWithStatus(Connection& c, const Record* r) {
  if (!r || !r->get("status")) co_return false;
  int status = static_cast<int>(r->number("status", 500));
  std::string body = r->get("body").value_or(errorBody(status, "scripted failure", "server_error"));
  co_await answer(c, static_cast<http::status>(status), body);
  co_return true;
}

awaitable<void> stream(Connection& c, const Record* r, bool llama, const json::object& request,
                       long long room, Outcome* out) {
  std::vector<std::string> pieces = r ? r->all("piece") : std::vector<std::string>{settings.reply};
  long count = r ? r->number("count", static_cast<long>(pieces.size())) : 1;
  long firstMs = r ? r->number("first_ms", 0) : settings.delayMs;
  long pieceMs = r ? r->number("piece_ms", 0) : 0;
  std::string gate = r ? r->get("gate").value_or("") : "";
  std::string finish = r ? r->get("finish").value_or("eos") : "eos";
  if (room >= 0 && count > room) {
    count = static_cast<long>(room);
    finish = "limit";
  }
  auto flag = [&](const char* key) { return r && r->number(key, 0) != 0; };
  if (co_await answeredWithStatus(c, r)) co_return;

  if (!co_await beginEvents(c)) co_return;
  std::string model = openai::modelOf(request);

  for (long k = 0; k < count && !pieces.empty(); ++k) {
    if (!co_await pause(c, k == 0 ? firstMs : pieceMs)) co_return;
    if (k > 0 && !gate.empty()) {
      while (!std::filesystem::exists(gate + "." + std::to_string(k))) {
        if (!co_await pause(c, 2)) co_return;
      }
    }
    const std::string& text = pieces[std::min<std::size_t>(k, pieces.size() - 1)];
    std::string event = llama ? llama::pieceEvent(text) : openai::chunk(model, text, "");
    if (!co_await send(c, event)) co_return;
    out->text += text;
    ++out->pieces;
    out->lastPieceNs = monotonicNs();
    record({{"event", "piece"}, {"id", out->id}, {"k", k}, {"ns", out->lastPieceNs}});
  }
  if (flag("truncate")) {
    beast::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  if (flag("malformed")) {
    std::string event = "data: {\"content\": not json\n\n";
    co_await send(c, event);
  } else if (flag("error")) {
    std::string e = errorBody(500, "scripted failure inside the stream", "server_error");
    std::string event = (llama ? "error: " : "data: ") + e + "\n\n";
    co_await send(c, event);
  } else if (flag("hang")) {
    while (co_await pause(c, 3600 * 1000)) {
    }
    co_return;
  } else {
    long tokens = r ? r->number("tokens", out->pieces) : out->pieces;
    if (llama) {
      std::optional<long> ms;
      if (r && r->get("ms")) ms = r->number("ms", 0);
      std::string event = llama::endEvent(finish, request, tokens, out->promptN, ms);
      co_await send(c, event);
    } else {
      std::string reason = openai::finishReason(finish);
      std::string last = openai::chunk(model, "", reason), done = openai::doneEvent();
      if (!reason.empty()) co_await send(c, last);
      if (openai::wantsUsage(request)) {
        std::string usage = openai::usageEvent(model, tokens);
        co_await send(c, usage);
      }
      if (r ? r->number("done", 1) != 0 : true) co_await send(c, done);
    }
  }
  if (!c.gone) co_await endEvents(c);
}

awaitable<void> prime(Connection& c, const Record* r, bool llama, const Outcome& out) {
  if (r && !co_await pause(c, r->number("delay_ms", 0))) co_return;
  if (r && r->number("hang", 0)) {
    while (co_await pause(c, 3600 * 1000)) {
    }
    co_return;
  }
  if (co_await answeredWithStatus(c, r)) co_return;
  std::string body = llama ? llama::primed(out.promptN) : openai::primed();
  co_await answer(c, http::status::ok, body);
}

}  // namespace stand_in::engine
