#include "server/server.hpp"

namespace korvel::server {

// Placeholder until the channel server lands.
void spawn_server(boost::asio::any_io_executor, EventSinkPtr, ServerOptions) {}

}  // namespace korvel::server
