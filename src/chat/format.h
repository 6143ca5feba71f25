#pragma once
// The formats a chat's transcript can be written in. `plain` is the transcript as base models
// are prompted: the initial prompt as it is, each message on a line that begins with the
// reverse prompt, the reply up to where the model writes the reverse prompt again. The others
// are the chat formats of instruct models: the model's own turn markers around the initial
// prompt (as the system's text) and around each message, and the model's end of turn as the
// chat's reverse prompt. Each entry holds the exact texts; the program that runs the model puts
// the beginning-of-sequence token in front of the transcript itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/reply.h"
#include "store/turns.h"

namespace palaver::chat {

struct Format {
  std::string_view name;
  std::string_view models;  // which models are prompted so, in a few words for the page
  std::string_view systemBefore, systemAfter;  // around the initial prompt
  std::string_view userBefore, userAfter;      // around each message
  std::string_view endOfTurn;                  // the chat's reverse prompt
  std::vector<std::string_view> otherTurns;    // what begins another turn
  std::vector<std::string_view> endTokens;     // the model's other ends of generation
  std::vector<std::string_view> specials;      // every special token the format writes

  bool plain() const { return name == "plain"; }
};

// The format named `name`; none for a name that is no format's.
const Format* findFormat(std::string_view name);
const Format& plainFormat();

// The transcript's first bytes for a chat started with `prompt`.
std::string framedPrompt(const Format& format, std::string_view prompt);

// How the format frames a turn in the transcript (a plain chat's by its reverse prompt), and
// where else a model's turn ends.
store::Framing framingOf(const Format& format, std::string_view reversePrompt);
runner::TurnMarks marksOf(const Format& format);

// The format a chat was started in (its "format.txt"): plain when it names none, and, with a
// line in the log, when it names no format there is.
const Format& formatOf(const std::string& formatF);

// The names of the formats, in the order a page offers them.
std::vector<std::string_view> formatNames();

// GET "/api/v0/formats": the formats, in that order, each with what frames a message in it (the
// page shows a turn's line at once), and the one that new chats from the page start in
// (-chatbot-format), as one JSON line.
std::string formatsJson();

// The first of the format's special tokens in `text`, which would end a user's turn early or
// begin another in the model's eyes; empty when it holds none.
std::string_view markerIn(const Format& format, std::string_view text);

}  // namespace palaver::chat
