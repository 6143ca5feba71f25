#pragma once
// The models that users may choose for a chat. With -chatbot-models FILE they are the
// generators the file names (JSON: {"default": ID, "models": [{"id", "name", "cmd", "wd",
// "format", "settings"}]}); without it there is one, "default", made of -chatbot-cmd and
// -chatbot-working-d, and a chat's model is never written down. The file is read at start (a
// file that is no good ends the start) and again whenever it changes and on SIGHUP: a file that
// is no good then is said in the log and the list in force stays.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/error.h"
#include "chat/format.h"
#include "store/settings.h"

namespace palaver::chat {

struct Model {
  std::string id;    // 1 to 64 ASCII letters, digits, '-', '_' and '.'
  std::string name;  // what users see
  std::string command;
  std::string wd;
  const Format* format = nullptr;  // new chats of the model start in it
  store::Settings settings;        // the model's defaults, n aside
  std::int64_t n = 0;              // the tokens one run may write: the model's, else -chatbot-n
};

struct Models {
  std::vector<Model> models;
  std::string defaultId;
  bool fromFile = false;  // a models file is in use

  const Model* find(std::string_view id) const;
};

// The list in force. It may be replaced at any moment; a list handed out stays whole.
std::shared_ptr<const Models> models();

// The models of the start: from -chatbot-models, or the one model of the flags. A file is
// watched from then on, and SIGHUP reads it again instead of ending the process; so this comes
// before any thread of the service starts, since they take in their signal mask. The error is
// one line that names the file, the entry and what is wrong.
Error startModels();

// A JSON object of settings ({"temperature":0.7,"n":32}), as a model or a chat's export gives
// them: BadInput "settings: ..." for a member that is no setting, or no value of it.
Error settingsOf(const boost::json::value& v, store::Settings* out);

// The models file's text as a list: the error names the entry and what is wrong.
Error parseModels(std::string_view text, Models* out);

// Reads the models file again, as a change of it or SIGHUP does: the new list, or a line in the
// log and the list in force kept.
void reloadModels();

// The settings a model gives a chat that sets none, n among them, as a JSON object.
std::string defaultsJson(const Model& m);

// GET "/api/v0/models": each model's ID, name, format and settings, and the default's ID.
std::string modelsJson(const Models& list);

}  // namespace palaver::chat
