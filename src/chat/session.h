#pragma once
// A chat's files: plain bytes in one directory, the session directory. A user keeps any number
// of chats (store/chats.h says where their directories are); every file of a chat is listed
// here, and the store makes, replaces, moves and removes a chat's directory whole.

#include <string>

#include "base/error.h"

namespace palaver::chat {

struct Session {
  std::string sessionD;
  std::string promptF;         // the transcript
  std::string initialPromptF;  // the prompt the chat was started with
  std::string reversePromptF;  // where the model hands the turn back
  std::string inputF;          // the working file of a turn
  std::string cacheF;          // the generator's prompt cache
  std::string chatD;           // made with the session, stays empty
  std::string turnsF;          // the turn record: where each turn lies in the transcript
  std::string newTurnsF;       // the next turn record, until it replaces the last
  std::string newPromptF;      // the next transcript, until it replaces the last (a window's)
  std::string formatF;         // the chat's format, when it is not the plain one
  std::string settingsF;       // the settings the chat sets itself, when it sets any
};

// The files of the chat whose directory is `sessionD`.
Session sessionAt(std::string sessionD);

// `e` as NoChat when it says that a file of the chat is not there: the user has started no chat
// yet, or the chat has gone. Any other error as it is.
Error noChatIfMissing(Error e);

}  // namespace palaver::chat
