#include "api/answer.h"

#include <sodium.h>

#include <ctime>

#include "web/json.h"

namespace palaver::api {
namespace {

std::string_view finishName(Finish f) {
  return f == Finish::Stop ? "\"stop\"" : "\"length\"";
}

std::string headJson(const AnswerHead& head, std::string_view object) {
  std::string out = "{\"id\":\"" + head.id + "\",\"object\":\"";
  out.append(object).append("\",\"created\":").append(std::to_string(head.created));
  out += ",\"model\":";
  web::appendJsonString(out, head.model);
  return out;
}

}  // namespace

AnswerHead newAnswerHead(bool chat, std::string model) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id = chat ? "chatcmpl-" : "cmpl-";
  for (int i = 0; i < 24; ++i) id += kLetters[::randombytes_uniform(sizeof kLetters - 1)];
  return {chat, std::move(id), static_cast<std::int64_t>(std::time(nullptr)), std::move(model)};
}

std::string completionJson(const AnswerHead& head, std::string_view text, Finish finish) {
  std::string out = headJson(head, head.chat ? "chat.completion" : "text_completion");
  out.reserve(out.size() + text.size() + 200);
  if (head.chat) {
    out += ",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":";
    web::appendJsonString(out, text);
    out += "},";
  } else {
    out += ",\"choices\":[{\"index\":0,\"text\":";
    web::appendJsonString(out, text);
    out += ',';
  }
  out.append("\"logprobs\":null,\"finish_reason\":").append(finishName(finish)).append("}]}\n");
  return out;
}

std::string chunkJson(const AnswerHead& head, std::string_view text, bool first,
                      std::optional<Finish> finish) {
  std::string out = headJson(head, head.chat ? "chat.completion.chunk" : "text_completion");
  out += ",\"choices\":[{\"index\":0,";
  if (head.chat) {
    out += "\"delta\":{";
    if (first) out += "\"role\":\"assistant\"";
    if (!finish) {
      if (first) out += ',';
      out += "\"content\":";
      web::appendJsonString(out, text);
    }
    out += "},";
  } else {
    out += "\"text\":";
    web::appendJsonString(out, text);
    out += ',';
  }
  out += "\"logprobs\":null,\"finish_reason\":";
  out += finish ? finishName(*finish) : "null";
  out += "}]}";
  return out;
}

std::string modelJson(const Model& model, std::int64_t created) {
  std::string out = "{\"id\":";
  web::appendJsonString(out, model.id);
  return out + ",\"object\":\"model\",\"created\":" + std::to_string(created) +
         ",\"owned_by\":\"palaver\"}";
}

std::string modelsJson(const std::vector<Model>& models, std::int64_t created) {
  std::string out = "{\"object\":\"list\",\"data\":[";
  for (const Model& m : models) {
    if (out.back() != '[') out += ',';
    out += modelJson(m, created);
  }
  return out + "]}\n";
}

std::string dataEvent(std::string_view json) {
  std::string out = "data: ";
  out.reserve(json.size() + 8);
  return out.append(json).append("\n\n");
}

}  // namespace palaver::api
