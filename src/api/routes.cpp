#include "api/routes.h"

#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <memory>

#include "api/answer.h"
#include "api/models.h"
#include "api/prompt.h"
#include "api/request.h"
#include "api/run.h"
#include "api/stream.h"
#include "chat/chats.h"
#include "web/events.h"
#include "web/form.h"
#include "web/openai_error.h"

namespace palaver::api {

namespace asio = boost::asio;

namespace {

// When the models were read: what the model list calls their time of making.
const std::int64_t kModelsRead = static_cast<std::int64_t>(std::time(nullptr));

Error refuse(web::Response& w, const Refusal& f) {
  web::writeOpenAIError(w, f.status, f.message, f.code, f.param);
  ErrorKind kind = f.status >= 500 ? ErrorKind::Internal : ErrorKind::BadInput;
  return {kind, f.message};
}

Refusal unknownModel(const std::string& id) {
  return {404, "the model " + id + " does not exist: GET /v1/models lists the models",
          "model_not_found", "model"};
}

std::optional<Refusal> bodyTooLarge(const web::Request& r) {
  if (!r.bodyTooLarge && r.body.size() <= web::kMaxFormBody) return std::nullopt;
  return Refusal{413, "request body too large: more than 10 MiB", "", ""};
}

// Runs the request and answers it: at once, or streamed from its first text on. Until the stream
// has begun a failure is answered with its own status.
asio::awaitable<Error> answer(web::Response& w, web::Request& r, RunInput in, AnswerHead head,
                              bool stream) {
  if (!stream) {
    RunOutput out = co_await runModel(r.cancel, std::move(in), {});
    if (out.refusal) {
      refuse(w, *out.refusal);
      co_return out.error;
    }
    w.setHeader("Content-Type", "application/json");
    w.write(completionJson(head, out.text, out.finish));
    co_return Error{};
  }
  auto chunks = std::make_shared<ChunkStream>(head, co_await asio::this_coro::executor);
  bool begun = false;
  auto begin = [&w, &chunks, &begun] {
    if (!std::exchange(begun, true)) web::startEventStream(w, chunks);
  };
  RunOutput out = co_await runModel(r.cancel, std::move(in), [&](std::string_view text) {
    begin();
    chunks->text(text);
  });
  if (out.refusal && !begun) {
    refuse(w, *out.refusal);
    co_return out.error;
  }
  begin();
  if (out.refusal) {
    chunks->fail(*out.refusal);
  } else {
    chunks->finish(out.finish);
  }
  co_return out.error;
}

asio::awaitable<Error> chatCompletions(web::Response& w, web::Request& r) {
  if (std::optional<Refusal> f = bodyTooLarge(r)) co_return refuse(w, *f);
  ChatRequest request;
  if (std::optional<Refusal> f = parseChatRequest(r.body, &request)) co_return refuse(w, *f);
  std::optional<Model> model = findModel(request.model);
  if (!model) co_return refuse(w, unknownModel(request.model));
  ChatPrompt prompt;
  if (std::optional<Refusal> f = chatPrompt(*model->format, model->id, request.messages, &prompt))
    co_return refuse(w, *f);
  const chat::Format& format = *model->format;
  RunInput in{chat::userOf(r),
              *model,
              std::move(prompt.prior),
              std::move(prompt.tail),
              std::string(format.endOfTurn),
              chat::marksOf(format),
              request.sampling,
              std::move(request.stop),
              "messages"};
  co_return co_await answer(w, r, std::move(in), newAnswerHead(true, model->id), request.stream);
}

asio::awaitable<Error> completions(web::Response& w, web::Request& r) {
  if (std::optional<Refusal> f = bodyTooLarge(r)) co_return refuse(w, *f);
  CompletionRequest request;
  if (std::optional<Refusal> f = parseCompletionRequest(r.body, &request)) co_return refuse(w, *f);
  std::optional<Model> model = findModel(request.model);
  if (!model) co_return refuse(w, unknownModel(request.model));
  // A prompt is the model's to continue as it stands: no format frames it, no end of turn cuts
  // it, and the reply is what the model writes until it ends or its tokens run out.
  RunInput in{
      chat::userOf(r),         *model,  std::move(request.prompt), {}, {}, {}, request.sampling,
      std::move(request.stop), "prompt"};
  co_return co_await answer(w, r, std::move(in), newAnswerHead(false, model->id), request.stream);
}

Error listModels(web::Response& w) {
  w.setHeader("Content-Type", "application/json");
  w.write(modelsJson(offeredModels(), kModelsRead));
  return {};
}

Error oneModel(web::Response& w, std::string_view id) {
  std::optional<Model> model = findModel(id);
  if (!model) return refuse(w, unknownModel(std::string(id)));
  w.setHeader("Content-Type", "application/json");
  w.write(modelJson(*model, kModelsRead) + "\n");
  return {};
}

}  // namespace

asio::awaitable<Error> handleOpenAI(web::Response& w, web::Request& r) {
  const std::string& path = r.path;
  constexpr std::string_view models = "/v1/models/";
  std::string_view allowed;
  if (path == "/v1/models" || (path.starts_with(models) && path.size() > models.size() &&
                               path.find('/', models.size()) == std::string::npos)) {
    allowed = "GET, HEAD";
    if (r.method == "GET" || r.method == "HEAD") {
      co_return path == "/v1/models" ? listModels(w)
                                     : oneModel(w, std::string_view(path).substr(models.size()));
    }
  } else if (path == "/v1/chat/completions" || path == "/v1/completions") {
    allowed = "POST";
    if (r.method == "POST" && path == "/v1/completions") co_return co_await completions(w, r);
    if (r.method == "POST") co_return co_await chatCompletions(w, r);
  }
  if (allowed.empty()) {
    co_return refuse(w, Refusal{404, "no such route: " + r.method + " " + path, "", ""});
  }
  w.setHeader("Allow", std::string(allowed));
  co_return refuse(w, Refusal{405, r.method + " is not allowed on " + path, "", ""});
}

}  // namespace palaver::api
