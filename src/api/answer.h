#pragma once
// The answers of the OpenAI-compatible API, as its clients parse them: chat.completion and
// text_completion, their chunks (chat.completion.chunk; a streamed completion's chunks are
// text_completion objects too), the model list. There is no `usage`: it needs the prompt's
// tokens beside the reply's, and no generator reports those (the completion programs count
// only what they evaluate past their prompt cache); a figure made up from the text's length
// would be a lie, and a `usage` without them breaks the clients that read it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models.h"

namespace palaver::api {

enum class Finish { Stop, Length };

// What every object of one answer shares.
struct AnswerHead {
  bool chat = true;  // a chat completion, or a completion of a prompt
  std::string id;    // "chatcmpl-..." or "cmpl-...": random, the same in every chunk
  std::int64_t created = 0;
  std::string model;
};
AnswerHead newAnswerHead(bool chat, std::string model);

// The answer of a request that is not streamed.
std::string completionJson(const AnswerHead& head, std::string_view text, Finish finish);

// One chunk of a streamed answer: the first of a chat's names the assistant's role, the last
// carries the finish reason (and no text).
std::string chunkJson(const AnswerHead& head, std::string_view text, bool first,
                      std::optional<Finish> finish);

// GET /v1/models, and one model of it (GET /v1/models/ID, without the line's end).
std::string modelsJson(const std::vector<Model>& models, std::int64_t created);
std::string modelJson(const Model& model, std::int64_t created);

// One server-sent event of data, and the stream's end.
std::string dataEvent(std::string_view json);
inline constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

}  // namespace palaver::api
