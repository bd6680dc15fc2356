#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <utility>

#include "server/router.hpp"

namespace korvel::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

bool is_http_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// The request could not be read as HTTP at all: say so, unless the client
// simply went away or took too long.
std::optional<http::status> answer_for_read_error(const error_code& ec) {
    if (!is_http_error(ec) || ec == http::error::end_of_stream ||
        ec == http::error::partial_message) {
        return std::nullopt;
    }
    if (ec == http::error::header_limit) {
        return http::status::request_header_fields_too_large;
    }
    return http::status::bad_request;
}

// Reads and throws away what the client is still sending after our last
// answer, up to a bound in bytes and one deadline for the whole drain, so
// that closing does not reset the connection before the client has read
// that answer, and a client sending a byte now and then cannot keep it.
net::awaitable<void> discard_input(beast::tcp_stream& stream, const ServerLimits& limits) {
    std::array<char, 4096> sink{};
    std::size_t discarded = 0;
    stream.expires_after(limits.drain_timeout);
    while (discarded < limits.max_discard_bytes) {
        auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), kNoThrow);
        if (ec) {
            break;
        }
        discarded += n;
    }
}

// Reads one request header within `limits.max_header_bytes` in all. Beast's
// own header_limit only bounds the part of the header still unparsed in one
// go, so a client could otherwise send fields without end; the parser stays
// set to it as well, which bounds any single line.
net::awaitable<error_code> read_header(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       http::request_parser<http::empty_body>& parser,
                                       const ServerLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    std::size_t header_bytes = 0;
    while (!parser.is_header_done()) {
        auto [ec, used] = co_await http::async_read_some(stream, buffer, parser, kNoThrow);
        if (ec) {
            co_return ec;
        }
        header_bytes += used;
        if (header_bytes > limits.max_header_bytes) {
            co_return http::error::header_limit;
        }
    }
    co_return error_code{};
}

// Which connections make room first when the table is full (lowest first).
constexpr int kNeverDropped = 2;
int drop_order(Phase phase) {
    switch (phase) {
        case Phase::fresh:
        case Phase::draining:
            return 0;
        case Phase::kept:
            return 1;
        case Phase::handling:
        case Phase::dropped:
            break;
    }
    return kNeverDropped;
}

}  // namespace

bool TrackedConnection::move(Phase from, Phase to) {
    since.store(std::chrono::steady_clock::now().time_since_epoch().count());
    return phase.compare_exchange_strong(from, to);
}

std::shared_ptr<TrackedConnection> ConnectionTable::admit(net::any_io_executor strand,
                                                          std::size_t limit) {
    auto admitted = std::make_shared<TrackedConnection>(std::move(strand));
    std::shared_ptr<TrackedConnection> dropped;
    {
        const std::lock_guard lock(mutex_);
        // A full table makes room by dropping a connection that owes us
        // something: a client that never finishes a request, or never reads
        // our answer, cannot keep anyone else out for long. Connections that
        // have not yet had a request answered go first (a flood of them does
        // not push out a page that is already talking to us), then the ones
        // kept between requests; the one that has waited longest each time.
        while (open_.size() >= limit) {
            auto oldest = open_.end();
            Phase seen = Phase::fresh;
            auto oldest_key = std::pair(kNeverDropped, std::chrono::steady_clock::rep{});
            for (auto it = open_.begin(); it != open_.end(); ++it) {
                const Phase phase = (*it)->phase.load();
                const auto key = std::pair(drop_order(phase), (*it)->since.load());
                if (key.first < kNeverDropped && (oldest == open_.end() || key < oldest_key)) {
                    oldest = it;
                    seen = phase;
                    oldest_key = key;
                }
            }
            if (oldest == open_.end()) {
                return nullptr;
            }
            // Fails when the connection moved on meanwhile: look again.
            if ((*oldest)->phase.compare_exchange_strong(seen, Phase::dropped)) {
                dropped = std::move(*oldest);
                open_.erase(oldest);
            }
        }
        open_.push_back(admitted);
    }
    if (dropped) {
        net::post(dropped->strand, [dropped] {
            if (dropped->stream != nullptr) {
                dropped->stream->close();
            }
        });
    }
    return admitted;
}

void ConnectionTable::remove(const TrackedConnection& connection) {
    const std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const auto& open) { return open.get() == &connection; });
}

ConnectionSlot ConnectionSlot::take(std::shared_ptr<ServerShared> shared,
                                    net::any_io_executor strand) {
    auto connection = shared->connections.admit(std::move(strand), shared->limits.max_connections);
    if (!connection) {
        return ConnectionSlot(nullptr, nullptr);
    }
    return ConnectionSlot(std::move(shared), std::move(connection));
}

void ConnectionSlot::release() {
    if (connection_) {
        shared_->connections.remove(*connection_);
        connection_.reset();
        shared_.reset();
    }
}

net::awaitable<void> serve_connection(net::ip::tcp::socket socket,
                                      std::shared_ptr<ServerShared> shared, ConnectionSlot slot) {
    beast::tcp_stream stream(std::move(socket));
    const std::shared_ptr<TrackedConnection> self = slot.connection();
    // The accept loop closes the stream through this pointer (on our strand)
    // to make room; it is cleared before the stream goes.
    self->stream = &stream;
    struct ForgetStream {
        TrackedConnection& connection;
        ~ForgetStream() { connection.stream = nullptr; }
    } forget{*self};
    if (self->phase.load() == Phase::dropped) {
        co_return;  // dropped before it was first run, so before the pointer was set
    }

    const ServerLimits& limits = shared->limits;
    beast::flat_buffer buffer;
    // Set when the client may still be sending bytes we never read.
    bool unread_input = false;
    // The phase while the connection waits on its client.
    Phase idle = Phase::fresh;

    for (;;) {
        // A request body is never read: the parser only ever sees a header.
        http::request_parser<http::empty_body> parser;
        // One time-out for the whole header: a client that trickles it in
        // byte by byte is dropped all the same.
        stream.expires_after(limits.idle_timeout);
        const error_code read_error = co_await read_header(stream, buffer, parser, limits);
        if (read_error) {
            if (const auto status = answer_for_read_error(read_error)) {
                Response answer = plain_answer(*status);
                stream.expires_after(limits.idle_timeout);
                co_await http::async_write(stream, answer, kNoThrow);
                unread_input = true;
            }
            break;
        }
        // A connection dropped to make room ends here without an answer,
        // whatever it read. From here until the answer is built it cannot be
        // dropped, so a request handled is a request answered.
        if (!self->move(idle, Phase::handling)) {
            break;
        }

        const Request& request = parser.get();
        // Only chunked as the last coding tells where a body ends (RFC 9112
        // 6.3). The parser takes any other Transfer-Encoding for "no body",
        // which would serve the body as the next request.
        const bool unknown_length =
            request.count(http::field::transfer_encoding) != 0 && !parser.chunked();
        // A body we do not read would be taken for the next request, so a
        // request that has one is the connection's last.
        const bool body_follows = unknown_length || !parser.is_done();
        Response response;
        bool failed = false;
        if (unknown_length) {
            response = plain_answer(http::status::bad_request);
        } else {
            try {
                response = route(request, *shared->window, *shared->guard);
            } catch (const std::exception&) {
                response = plain_answer(http::status::internal_server_error);
                failed = true;
            }
        }
        response.version(request.version());
        response.keep_alive(!failed && request.keep_alive() && !body_follows);

        // Never fails: a request being handled is not dropped.
        idle = Phase::kept;
        self->move(Phase::handling, idle);
        stream.expires_after(limits.idle_timeout);
        auto [write_error, written] = co_await http::async_write(stream, response, kNoThrow);
        if (write_error) {
            break;
        }
        if (!response.keep_alive()) {
            unread_input = body_follows;
            break;
        }
    }

    error_code ignored;
    const bool drain = unread_input && self->move(idle, Phase::draining);
    if (!drain) {
        slot.release();
    }
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    if (drain) {
        co_await discard_input(stream, limits);
        slot.release();
    }
    stream.socket().close(ignored);
}

}  // namespace korvel::server
