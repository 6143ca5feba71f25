#pragma once
// The requests of the OpenAI-compatible API, read from their JSON bodies and checked. A field
// that palaver does not know or does not need is ignored, as the chat routes ignore unknown
// form fields; a field that would change what the answer means if it were ignored (tools, several
// choices, log probabilities, a response format, an echo of the prompt) is refused, naming it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palaver::api {

// Why a request is refused, in the API's terms (web/openai_error.h).
struct Refusal {
  int status = 400;
  std::string message;
  std::string code;   // empty: null
  std::string param;  // the field it names; empty: none
};

// What a request asks of its run; what it leaves out is the model's.
struct Sampling {
  // max_tokens, or max_completion_tokens: at most as many as a chat's n may be (8192), which a
  // request that asks for more gets
  std::optional<std::int64_t> maxTokens;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<std::int64_t> seed;
};

struct Message {
  enum class Role { System, User, Assistant };
  Role role;
  std::string content;  // a list of text parts joined with line feeds
};

struct Common {
  std::string model;
  bool stream = false;
  Sampling sampling;
  std::vector<std::string> stop;  // up to four texts that end the reply before them
};

struct ChatRequest : Common {
  std::vector<Message> messages;
};

struct CompletionRequest : Common {
  std::string prompt;
};

// The body of POST /v1/chat/completions and of POST /v1/completions, checked: none on success.
std::optional<Refusal> parseChatRequest(std::string_view body, ChatRequest* out);
std::optional<Refusal> parseCompletionRequest(std::string_view body, CompletionRequest* out);

}  // namespace palaver::api
