#pragma once
// The chat endpoint "/api/v0/chatbot": GET reads the user's chat, POST starts a new one, PUT
// takes a chat turn.

#include <boost/asio/awaitable.hpp>

#include "main/error.h"
#include "web/http.h"

namespace palaver::chat {

boost::asio::awaitable<Error> handleAPIChatBot(web::Response& w, web::Request& r);

}  // namespace palaver::chat
