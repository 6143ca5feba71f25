#pragma once
// The one configuration record of the service. `config` fills it once at start, before the
// server runs; from then on it is only read, and its run lock is the only part that changes.

#include <cstdint>
#include <span>
#include <string>

#include "main/async_lock.h"
#include "main/context.h"

namespace palaver {

struct Configuration {
  std::int64_t Port = 0;
  bool Debug = false;
  struct ChatBotSettings {
    std::string SessionD;
    AsyncLock semaphore;  // one generator run at a time across the process
    std::string WD;
    std::string Command;
    std::int64_t N = 0;
  } ChatBot;
};

extern Configuration Config;

// Makes the temporary sessions directory, registers its removal with the cleanup registry of
// `ctx`, and reads the flags from `args` (argument zero first). A help request ends the
// process with status 0, a bad command line with status 2; a directory that cannot be made is
// a fault.
void config(const Context& ctx, std::span<const std::string> args);

// The temporary sessions directory made by `config`.
const std::string& temporarySessionsD();

// The record as the start-up line shows it, its field names with their values.
std::string configText();

}  // namespace palaver
