#include "chat/format.h"

#include <array>

#include "base/config.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "web/json.h"

namespace palaver::chat {

namespace {

// From the chat templates the model makers publish (the `tokenizer.chat_template` of their model
// files): ChatML (Qwen and many fine-tunes), Llama 3, Gemma, Mistral's [INST]. A turn's line
// feed before its marker stands where the templates end the turn before it with one.
const std::array<Format, 5> kFormats = {{
    {"plain",
     "base models: the transcript as it is, each message after the reverse prompt",
     {},
     {},
     {},
     {},
     {},
     {},
     {},
     {}},
    {"chatml",
     "ChatML: Qwen, and many fine-tunes of other models",
     "<|im_start|>system\n",
     "<|im_end|>",
     "\n<|im_start|>user\n",
     "<|im_end|>\n<|im_start|>assistant\n",
     "<|im_end|>",
     {"<|im_start|>"},
     {"<|endoftext|>"},
     {"<|im_start|>", "<|im_end|>", "<|endoftext|>"}},
    {"llama3",
     "Llama 3, 3.1, 3.2 and 3.3 Instruct",
     "<|start_header_id|>system<|end_header_id|>\n\n",
     "<|eot_id|>",
     "<|start_header_id|>user<|end_header_id|>\n\n",
     "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n",
     "<|eot_id|>",
     {"<|start_header_id|>"},
     {"<|end_of_text|>", "<|eom_id|>"},
     {"<|begin_of_text|>", "<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>",
      "<|end_of_text|>", "<|eom_id|>"}},
    // No system role: the initial prompt stands before the first turn, as it is.
    {"gemma",
     "Gemma Instruct (it), all versions",
     "",
     "",
     "\n<start_of_turn>user\n",
     "<end_of_turn>\n<start_of_turn>model\n",
     "<end_of_turn>",
     {"<start_of_turn>"},
     {"<eos>"},
     {"<bos>", "<start_of_turn>", "<end_of_turn>", "<eos>"}},
    // No system role either; the initial prompt on a line of its own before the first [INST].
    {"mistral",
     "Mistral and Mixtral Instruct ([INST])",
     "",
     "\n",
     "[INST] ",
     " [/INST]",
     "</s>",
     {"[INST]"},
     {},
     {"<s>", "</s>", "[INST]", "[/INST]"}},
}};

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

}  // namespace

const Format* findFormat(std::string_view name) {
  for (const Format& f : kFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Format& plainFormat() {
  return kFormats[0];
}

const Format& formatOf(const std::string& formatF) {
  std::string name;
  if (readFile(formatF, &name)) return plainFormat();  // none: a plain chat
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (const Format* f = findFormat(name)) return *f;
  logLine("the chat format " + quote(name) + " of " + formatF +
          " is none there is: the chat is read as plain");
  return plainFormat();
}

std::string formatsJson() {
  std::string out = "{\"formats\":[";
  for (const Format& f : kFormats) {
    if (out.back() != '[') out += ',';
    out += "{\"name\":\"" + std::string(f.name) + "\",\"models\":";
    web::appendJsonString(out, f.models);
    if (!f.plain()) {
      out += ",\"user\":[";
      web::appendJsonString(out, f.userBefore);
      out += ',';
      web::appendJsonString(out, f.userAfter);
      out += ']';
    }
    out += '}';
  }
  out += "],\"default\":\"" + Config.ChatBot.Format + "\"}\n";
  return out;
}

std::vector<std::string_view> formatNames() {
  std::vector<std::string_view> names;
  for (const Format& f : kFormats) names.push_back(f.name);
  return names;
}

std::string framedPrompt(const Format& format, std::string_view prompt) {
  std::string out(format.systemBefore);
  out.append(prompt).append(format.systemAfter);
  return out;
}

store::Framing framingOf(const Format& format, std::string_view reversePrompt) {
  if (format.plain()) return store::plainFraming(reversePrompt);
  std::string end(format.endOfTurn);
  return {std::string(format.userBefore), std::string(format.userAfter), end, end, "...\n" + end};
}

runner::TurnMarks marksOf(const Format& format) {
  if (format.plain()) return {};
  return {strings(format.specials), strings(format.otherTurns), strings(format.endTokens), false};
}

std::string_view markerIn(const Format& format, std::string_view text) {
  std::size_t first = std::string_view::npos;
  std::string_view marker;
  for (std::string_view special : format.specials) {
    std::size_t at = text.find(special);
    if (at < first) first = at, marker = special;
  }
  return marker;
}

}  // namespace palaver::chat
