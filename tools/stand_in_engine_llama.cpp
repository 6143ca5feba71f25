// llama.cpp's server API, as the stand-in engine speaks it: POST /completion, its stream's
// events, its refusals, /props and /tokenize.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "stand_in_engine.h"
#include "stand_in_engine_apis.h"
#include "stand_in_engine_slots.h"

namespace stand_in::engine::llama {

std::string pieceEvent(std::string_view text) {
  return "data: {\"content\":" + jsonString(text) + ",\"stop\":false}\n\n";
}

std::string endEvent(const std::string& finish, const json::object& request, long tokens,
                     long long promptN, std::optional<long> ms) {
  std::string stopType = finish == "eos" || finish == "word" || finish == "limit" ? finish : "none";
  std::string word;
  if (stopType == "word" && request.contains("stop") && request.at("stop").is_array() &&
      !request.at("stop").as_array().empty() && request.at("stop").as_array()[0].is_string()) {
    word = request.at("stop").as_array()[0].as_string();
  }
  return "data: {\"content\":\"\",\"stop\":true,\"stop_type\":" + jsonString(stopType) +
         ",\"stopping_word\":" + jsonString(word) +
         ",\"tokens_predicted\":" + std::to_string(tokens) +
         ",\"timings\":{\"prompt_n\":" + std::to_string(promptN) +
         (ms ? ",\"predicted_n\":" + std::to_string(tokens) +
                   ",\"predicted_ms\":" + std::to_string(*ms)
             : std::string()) +
         "}}\n\n";
}

std::string refusal(long long n) {
  const long long m = settings.ctx;
  if (settings.oldErrors) {
    return json::serialize(json::object{
        {"error",
         {{"code", 400},
          {"message",
           "the request exceeds the available context size. try increasing the context "
           "size or enable context shift"},
          {"type", "invalid_request_error"}}}});
  }
  return json::serialize(
      json::object{{"error",
                    {{"code", 400},
                     {"message", "request (" + std::to_string(n) +
                                     " tokens) exceeds the available context size (" +
                                     std::to_string(m) + " tokens), try increasing it"},
                     {"type", "exceed_context_size_error"},
                     {"n_prompt_tokens", n},
                     {"n_ctx", m}}}});
}

awaitable<void> refuseInStream(Connection& c, const std::string& error) {
  if (!co_await beginEvents(c)) co_return;
  std::string event = "error: " + error + "\n\n";
  if (co_await send(c, event)) co_await endEvents(c);
}

std::string primed(long long promptN) {
  return R"({"content":"","stop":true,"stop_type":"limit","tokens_predicted":0,"timings":{"prompt_n":)" +
         std::to_string(promptN) + R"(,"predicted_n":0}})";
}

std::string props(long long m) {
  return json::serialize(
      json::object{{"default_generation_settings",
                    {{"id", 0}, {"id_task", -1}, {"n_ctx", m}, {"params", {{"n_predict", -1}}}}},
                   {"total_slots", slots::count()},
                   {"model_path", "stand-in"},
                   {"build_info", "stand-in"}});
}

std::string tokenized(const std::string& tokens) {
  return "{\"tokens\":" + tokens + "}";
}

}  // namespace stand_in::engine::llama
