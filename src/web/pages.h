#pragma once
// The three pages, built into the service from template.d/.

#include <string_view>

namespace palaver::web {

extern const std::string_view htmlLogin;
extern const std::string_view htmlIndex;
extern const std::string_view htmlChatBot;

}  // namespace palaver::web
