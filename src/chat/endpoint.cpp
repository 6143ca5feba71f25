#include "chat/endpoint.h"

#include "web/dispatch.h"

namespace palaver::chat {

boost::asio::awaitable<Error> handleAPIChatBot(web::Response& w, web::Request& r) {
  co_return web::handleNotFound(w, r);
}

}  // namespace palaver::chat
