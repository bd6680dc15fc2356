#include "fixture_server/fixture_server.hpp"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace korvel::fixture {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter because tolower has undefined behaviour for a negative char,
               // which a byte above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Accepts plain decimal digits only: from_chars takes no leading space or plus sign, and no minus
// for an unsigned type. Empty text, trailing characters and values over 64 bits give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;  // inclusive
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". Anything else (several
// ranges, garbage) is ignored, which a server may do: the client gets a 200.
// A range starting at or past the end yields first >= size (416).
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
    constexpr std::string_view prefix = "bytes=";
    if (!value.starts_with(prefix))
        return std::nullopt;
    value.remove_prefix(prefix.size());
    if (value.find(',') != std::string_view::npos)
        return std::nullopt;
    const auto dash = value.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto first_text = value.substr(0, dash);
    const auto last_text = value.substr(dash + 1);
    // "bytes=-30" of 100 bytes gives 70 to 99. A suffix longer than the entity is cut to its size,
    // so "bytes=-500" gives 0 to 99.
    if (first_text.empty()) {
        auto suffix = parse_u64(last_text);
        if (!suffix || *suffix == 0)
            return std::nullopt;
        const auto n = std::min(*suffix, size);
        // For size 0, size - 1 would wrap round, so last is 0; first is then 0 as well, which the
        // caller's first >= size test refuses.
        return ByteRange{size - n, size == 0 ? 0 : size - 1};
    }
    auto first = parse_u64(first_text);
    if (!first)
        return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto parsed = parse_u64(last_text);
        // A reversed range such as "bytes=9-5" counts as garbage, not as a 416.
        if (!parsed || *parsed < *first)
            return std::nullopt;
        // An end past the entity is cut: "bytes=90-200" of 100 bytes gives 90 to 99.
        last = std::min(*parsed, last);
    }
    // For "bytes=120-" of 100 bytes this is 120 to 99, so a caller must test first against the
    // size before it works out a length from the two.
    return ByteRange{*first, last};
}

// Used for both the body of an error and the Content-Length of the matching HEAD, so the two agree
// as long as both come from here.
std::string html_page(unsigned status) {
    const std::string title = std::to_string(status) + " " +
                              std::string(http::obsolete_reason(http::int_to_status(status)));
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title +
           "</h1><p>korvel fixture server</p></body></html>\n";
}

}  // namespace

// Compares names without regard to case and returns a copy of the first match's value; later
// duplicates of the header are reachable only through headers itself.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

// Builds a quoted strong tag from size and modification time in hex: 255 bytes and a time count of
// 16 give "ff-10", quotes included. Both file calls report through ec, so an unreadable file does
// not throw but yields a tag made of their error values.
std::string file_etag(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    const auto mtime = std::filesystem::last_write_time(file, ec).time_since_epoch().count();
    // Two 64-bit values in hex, a dash and two quotes need at most 35 characters, so the text is
    // not cut and n is its true length.
    char buffer[64];
    const int n =
        std::snprintf(buffer, sizeof buffer, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(mtime));
    return std::string(buffer, static_cast<std::size_t>(n));
}

namespace {

// A connection's bytes, over plain TCP or over TLS, behind one type. The
// HTTP coroutines below are compiled once for it rather than once per kind
// of stream: the second copy was about 40 % of this file's compile time.
// Only the stream's own read_some and write_some differ between the two.
class ConnectionStream {
  public:
    using executor_type = asio::any_io_executor;
    using next_layer_type = tcp::socket;

    // Neither constructor takes ownership: the socket or TLS stream must outlive this object and
    // its pending operations.
    explicit ConnectionStream(tcp::socket& socket) : socket_(socket) {}
    explicit ConnectionStream(asio::ssl::stream<tcp::socket>& tls)
        : socket_(tls.next_layer()), tls_(&tls) {}

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& next_layer() { return socket_; }

    // Reads into the first non-empty buffer only, which a read_some may do.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // The buffers travel as an argument of async_initiate and not as a capture by reference,
        // so a token that starts the operation later still has its own copy of them.
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& target) {
                asio::mutable_buffer first;
                for (auto it = asio::buffer_sequence_begin(target);
                     it != asio::buffer_sequence_end(target) && first.size() == 0; ++it)
                    first = *it;
                // Wrapping the handler in one erased type is what lets start_read be an ordinary
                // function, whatever token the caller used.
                start_read(first, Handler(std::move(handler)));
            },
            token, buffers);
    }

    // Writes the whole sequence in one call, as the stream underneath would.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& source) {
                // The vector gives every buffer sequence one type. Only the descriptors are
                // copied; the bytes must stay valid in the caller until the write completes.
                start_write(std::vector<asio::const_buffer>(asio::buffer_sequence_begin(source),
                                                            asio::buffer_sequence_end(source)),
                            Handler(std::move(handler)));
            },
            token, buffers);
    }

  private:
    using Handler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

    void start_read(asio::mutable_buffer buffer, Handler handler) {
        if (tls_)
            tls_->async_read_some(buffer, std::move(handler));
        else
            socket_.async_read_some(buffer, std::move(handler));
    }
    void start_write(std::vector<asio::const_buffer> buffers, Handler handler) {
        if (tls_)
            tls_->async_write_some(buffers, std::move(handler));
        else
            socket_.async_write_some(buffers, std::move(handler));
    }

    // For TLS this is the socket inside the stream, so closing the lowest layer cuts the
    // connection without a TLS shutdown.
    tcp::socket& socket_;
    // Null for plain TCP; it alone decides which way reads and writes go.
    asio::ssl::stream<tcp::socket>* tls_ = nullptr;
};

}  // namespace

// State shared by callers' threads and the server's thread. The mutex guards resources, requests,
// hook and gets_answered; the outage members further down rely on being used from the server's
// thread instead.
struct FixtureServer::Impl {
    // Held by pointer so that stop() can destroy it while the other members, which the coroutine
    // frames still touch as they die, are alive. The 1 tells Asio that a single thread runs it.
    std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
    std::optional<tcp::acceptor> acceptor;
    // Set only when both certificate and key were given; its presence selects TLS for connections
    // and https in base_url().
    std::optional<asio::ssl::context> tls;
    std::thread thread;
    // 0 until listen() has bound an ephemeral port, then kept so that the server returns to the
    // same address after an outage.
    std::uint16_t port = 0;
    bool stopped = false;

    mutable std::mutex mutex;
    // Resources are immutable once stored. An answer holds its own shared_ptr across suspensions,
    // so replacing or removing an entry does not disturb a response under way. The transparent
    // comparator allows lookup by string_view.
    std::map<std::string, std::shared_ptr<const Resource>, std::less<>> resources;
    std::vector<RecordedRequest> requests;
    std::function<void(const RecordedRequest&)> hook;
    // GETs served content so far per target, for Resource::faulty_gets.
    std::map<std::string, unsigned, std::less<>> gets_answered;

    std::shared_ptr<const Resource> find(std::string_view target) const {
        std::lock_guard lock(mutex);
        auto it = resources.find(target);
        return it == resources.end() ? nullptr : it->second;
    }

    // How many GETs of `target` were served content before this one.
    unsigned count_get(std::string_view target) {
        std::lock_guard lock(mutex);
        auto it = gets_answered.find(target);
        if (it == gets_answered.end())
            it = gets_answered.emplace(std::string(target), 0).first;
        // Returns the old count, so the first GET sees 0. With faulty_gets of 2, the GETs that see
        // 0 and 1 are faulty and the third is served normally.
        return it->second++;
    }

    // --- outages: touched on the server's thread only (or before it starts
    // and after it ended) ----------------------------------------------------
    // Open connections, by their TCP socket, for go_down() to close.
    std::set<tcp::socket*> connections;
    // Bumped by every going down: an accept or a connection of an earlier
    // round was meant to be cut, even when it resumes after the fact.
    unsigned listen_round = 0;
    // Bumped by every explicit change: a scheduled return of an earlier
    // round has been overtaken.
    unsigned return_round = 0;
    bool down = false;
    std::uint64_t served = 0;  // GET body bytes since outage_after()
    // Threshold for served; emptied when it is reached, so that one request for an outage causes
    // one outage.
    std::optional<std::uint64_t> outage_at;
    // Empty means that the server stays down until come_back().
    std::optional<std::chrono::milliseconds> outage_length;
    std::function<void(bool)> outage_hook;

    // Registers an open connection for as long as it lives.
    struct Tracked {
        // The set stores the socket's address, so this object must be declared after the socket it
        // tracks, in the same scope, and neither may move. It is then destroyed first and
        // take_down() cannot meet a dead pointer.
        Impl& impl;
        tcp::socket& socket;
        Tracked(Impl& i, tcp::socket& s) : impl(i), socket(s) { impl.connections.insert(&socket); }
        ~Tracked() { impl.connections.erase(&socket); }
        Tracked(const Tracked&) = delete;
        Tracked& operator=(const Tracked&) = delete;
    };

    void listen();
    void take_down();
    void bring_back();
    void schedule_return(std::chrono::milliseconds length);
    void count_served(std::uint64_t bytes);
    // Runs `work` on the server's thread and waits for it; its exception
    // comes back to the caller.
    void on_server_thread(const std::function<void()>& work);

    asio::awaitable<void> accept_loop(unsigned round);
    asio::awaitable<void> session(ConnectionStream& stream);
    asio::awaitable<bool> answer(ConnectionStream& stream,
                                 const http::request<http::string_body>& request);
};

namespace {

// Uses the error_code overloads because the peer may have gone or the socket may be closed
// already; calling it twice on one connection therefore does no harm.
template <class Stream>
void close_stream(Stream& stream) {
    auto& socket = beast::get_lowest_layer(stream);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// Sends the header alone, so its Content-Length may describe bytes that the caller writes
// afterwards, or does not write at all.
asio::awaitable<void> write_header(ConnectionStream& stream,
                                   http::response<http::empty_body>& response) {
    http::response_serializer<http::empty_body> serializer{response};
    co_await http::async_write_header(stream, serializer, asio::use_awaitable);
}

asio::awaitable<void> write_simple(ConnectionStream& stream, unsigned status, std::string body,
                                   std::string_view content_type, bool keep_alive) {
    http::response<http::string_body> response{http::int_to_status(status), 11};
    // int_to_status turns a number it does not know into status::unknown; setting the number again
    // keeps unusual codes on the wire.
    response.result(status);
    response.set(http::field::server, "korvel-fixture");
    if (!content_type.empty())
        response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    response.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it has to come after the body is in place.
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::use_awaitable);
}

// Headers without a length, then the body again and again until the client
// goes away (the write fails and ends the connection's coroutine).
asio::awaitable<void> write_endless(ConnectionStream& stream, const Resource& resource) {
    http::response<http::empty_body> response{http::status::ok, 11};
    response.set(http::field::server, "korvel-fixture");
    response.set(http::field::content_type, resource.content_type);
    // With no length given, the end of the connection is the only thing that could end this body,
    // so reuse is ruled out.
    response.keep_alive(false);
    co_await write_header(stream, response);
    // The body repeated to at least 64 KiB a write, so that a client meets
    // its limit soon however short the body is.
    std::string piece = resource.body.empty() ? std::string(1, ' ') : resource.body;
    while (piece.size() < 64 * 1024) piece += piece;
    // Doubling takes a 10-byte body to 81920 bytes a write; an empty one was replaced by a space
    // because doubling nothing would not end. The loop is left only by an exception from a failed
    // write, and its bytes do not count towards outage_after().
    for (;;) co_await asio::async_write(stream, asio::buffer(piece), asio::use_awaitable);
}

}  // namespace

// Answers one request and returns whether the connection can carry another. The checks run in
// order of precedence: unknown target, method, silence, redirect, error, endless body, then
// content with its range and faults. Exceptions from a write or from the file system go up through
// session() and end the connection.
asio::awaitable<bool> FixtureServer::Impl::answer(ConnectionStream& stream,
                                                  const http::request<http::string_body>& request) {
    const bool keep_alive = request.keep_alive();
    const bool is_head = request.method() == http::verb::head;
    auto resource = find(request.target());
    if (!resource) {
        co_await write_simple(stream, 404, html_page(404), "text/html; charset=utf-8", keep_alive);
        co_return keep_alive;
    }
    if (!is_head && request.method() != http::verb::get) {
        co_await write_simple(stream, 405, html_page(405), "text/html; charset=utf-8", keep_alive);
        co_return keep_alive;
    }
    if (resource->never_answer) {
        // The wait depends on the timer alone; stop() cuts it short by destroying the context that
        // holds this coroutine.
        asio::steady_timer silence(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await silence.async_wait(asio::use_awaitable);
        co_return false;
    }
    if (resource->redirect_to) {
        http::response<http::string_body> response{http::status::found, 11};
        response.set(http::field::location, *resource->redirect_to);
        response.keep_alive(keep_alive);
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::use_awaitable);
        co_return keep_alive;
    }
    // A HEAD can have a status of its own, which wins over the general one.
    const auto error_status = is_head && resource->head_error_status ? resource->head_error_status
                                                                     : resource->error_status;
    // With error_status 500 alone, a GET fails but a HEAD goes on to the normal headers, unless
    // error_on_head is set. With head_error_status alone, only the HEAD fails.
    if (error_status && (!is_head || resource->error_on_head || resource->head_error_status)) {
        const unsigned status = static_cast<unsigned>(*error_status);
        http::response<http::string_body> response{http::int_to_status(status), 11};
        response.result(status);
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.body() = is_head ? std::string() : html_page(status);
        response.keep_alive(keep_alive);
        if (is_head) {
            // The HEAD announces the length of the page that a GET would get. Only the header is
            // serialized, since the body here is empty and would not match that length.
            response.content_length(html_page(status).size());
            http::response_serializer<http::string_body> serializer{response};
            co_await http::async_write_header(stream, serializer, asio::use_awaitable);
        } else {
            response.prepare_payload();
            co_await http::async_write(stream, response, asio::use_awaitable);
        }
        co_return keep_alive;
    }

    if (resource->endless_body && !is_head) {
        co_await write_endless(stream, *resource);
        co_return false;
    }

    std::uint64_t size = resource->body.size();
    // A file takes precedence over the in-memory body. Its size is read afresh for each request,
    // and file_size throws if it cannot be read, which ends the connection without a response.
    if (!resource->file.empty())
        size = std::filesystem::file_size(resource->file);

    http::response<http::empty_body> response{http::status::ok, 11};
    response.set(http::field::server, "korvel-fixture");
    response.set(http::field::content_type, resource->content_type);
    if (resource->etag)
        response.set(http::field::etag, *resource->etag);
    if (resource->accept_ranges)
        response.set(http::field::accept_ranges, "bytes");

    std::uint64_t first = 0;
    std::uint64_t count = size;
    const auto range_header = request.find(http::field::range);
    // If any of these conditions fails, the Range header is ignored and the client gets a 200 with
    // the whole entity.
    if (!is_head && range_header != request.end() && resource->accept_ranges &&
        !resource->ignore_range) {
        bool honour = true;
        const auto if_range = request.find(http::field::if_range);
        if (if_range != request.end() && !resource->ignore_if_range) {
            // Strong comparison only: a weak or different tag means the client's
            // partial copy cannot be trusted, so it gets the whole entity.
            honour = resource->etag && !resource->etag->starts_with("W/") &&
                     if_range->value() == *resource->etag;
        }
        auto range = honour ? parse_range(range_header->value(), size) : std::nullopt;
        // Must come before the subtraction below: past this test first is less than size and no
        // greater than last. The range_not_satisfiable flag refuses even a valid range, while an
        // unparsable one still gets the 200.
        if (range && (resource->range_not_satisfiable || range->first >= size)) {
            http::response<http::empty_body> refused{http::status::range_not_satisfiable, 11};
            refused.set(http::field::server, "korvel-fixture");
            refused.set(http::field::content_range, "bytes */" + std::to_string(size));
            refused.content_length(0);
            refused.keep_alive(keep_alive);
            co_await write_header(stream, refused);
            co_return keep_alive;
        }
        // "bytes=200-299" of 1000 bytes gives first 200, count 100 and "bytes 200-299/1000". An
        // override changes only the header text, not the bytes sent.
        if (range) {
            first = range->first;
            count = range->last - range->first + 1;
            response.result(http::status::partial_content);
            response.set(http::field::content_range,
                         resource->content_range_override.value_or(
                             "bytes " + std::to_string(range->first) + "-" +
                             std::to_string(range->last) + "/" + std::to_string(size)));
        }
    }

    bool close_after = !keep_alive;
    // Without a length, only closing the connection tells the client where the body ends.
    if (resource->omit_content_length) {
        close_after = true;
    } else if (resource->announced_length) {
        response.content_length(*resource->announced_length);
        // Whatever follows a wrong length cannot be parsed as a next response.
        if (*resource->announced_length != count)
            close_after = true;
    } else {
        response.content_length(count);
    }
    // Set once every reason to close is known, because the header goes out on the next line.
    response.keep_alive(!close_after);
    co_await write_header(stream, response);
    if (is_head) {
        if (close_after)
            close_stream(stream);
        co_return !close_after;
    }

    // Without faulty_gets every GET is faulty and nothing is counted. Requests answered earlier,
    // such as HEADs, redirects, errors and 416s, do not use up a faulty turn.
    const bool faulty =
        !resource->faulty_gets || count_get(request.target()) < *resource->faulty_gets;
    const auto drop_after = faulty ? resource->drop_after : std::nullopt;
    const auto stall_after = faulty ? resource->stall_after : std::nullopt;

    std::ifstream file;
    if (!resource->file.empty()) {
        file.open(resource->file, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(first));
    }
    // At least one byte, as an empty buffer would make every piece zero and the loop would never
    // advance.
    std::vector<char> buffer(std::max<std::size_t>(resource->write_chunk, 1));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto started = std::chrono::steady_clock::now();
    bool stalled = false;
    std::uint64_t sent = 0;
    // Each round sizes a piece so that it ends exactly on the next fault, then acts on a fault
    // that has been reached, then sends. With a chunk of 64 and drop_after of 100 the pieces are
    // 64 and 36, and the third round closes the connection.
    while (sent < count) {
        std::uint64_t piece = std::min<std::uint64_t>(buffer.size(), count - sent);
        if (drop_after)
            piece = std::min(piece, *drop_after - std::min(sent, *drop_after));
        // The comparison with sent keeps the unsigned subtraction from wrapping.
        if (stall_after && !stalled && *stall_after >= sent) {
            piece = std::min(piece, *stall_after - sent);
        }
        if (drop_after && sent >= *drop_after) {
            close_stream(stream);
            co_return false;
        }
        // Happens once per response. Without trickle_every it is a single pause of stall_for,
        // after which sending resumes at the normal pace; with it, the rest goes out one byte at a
        // time.
        if (stall_after && !stalled && sent >= *stall_after) {
            stalled = true;
            if (resource->trickle_every.count() == 0) {
                timer.expires_after(resource->stall_for);
                co_await timer.async_wait(asio::use_awaitable);
            }
            // The piece was cut to zero at the stall point, so it has to be worked out again
            // before anything is sent.
            continue;
        }
        const bool trickling = stalled && resource->trickle_every.count() > 0;
        if (trickling)
            piece = 1;
        if (file.is_open()) {
            file.read(buffer.data(), static_cast<std::streamsize>(piece));
            // The file has become shorter than the length already announced, so the response
            // cannot be completed and the connection is cut.
            if (static_cast<std::uint64_t>(file.gcount()) != piece) {
                close_stream(stream);
                co_return false;
            }
        } else {
            std::copy_n(resource->body.data() + first + sent, piece, buffer.data());
        }
        co_await asio::async_write(stream, asio::buffer(buffer.data(), piece), asio::use_awaitable);
        sent += piece;
        // May take the server down on the spot and close this very socket; the next write or read
        // then fails and ends the coroutine.
        count_served(piece);
        if (trickling) {
            timer.expires_after(resource->trickle_every);
            co_await timer.async_wait(asio::use_awaitable);
        } else if (resource->bytes_per_second > 0) {
            // The due time is reckoned from the start of the body: at 1000 bytes a second, 500
            // bytes are due after half a second. Late wake-ups therefore do not add up, and lost
            // time is made up by sending without a wait.
            const auto due =
                started + std::chrono::nanoseconds(static_cast<std::int64_t>(
                              static_cast<double>(sent) * 1e9 / resource->bytes_per_second));
            if (due > std::chrono::steady_clock::now()) {
                timer.expires_at(due);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
    }
    // Catches a drop point equal to the length, which the loop never sees because it ends first.
    // The client gets the full body, then the connection closes without the trailing bytes.
    if (drop_after && sent >= *drop_after) {
        close_stream(stream);
        co_return false;
    }
    // These go beyond the length in the header and are not part of count.
    if (!resource->trailing_bytes.empty()) {
        co_await asio::async_write(stream, asio::buffer(resource->trailing_bytes),
                                   asio::use_awaitable);
    }
    if (close_after)
        close_stream(stream);
    co_return !close_after;
}

asio::awaitable<void> FixtureServer::Impl::session(ConnectionStream& stream) {
    // Outlives the single request because a read may already take in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        RecordedRequest record;
        record.method = std::string(request.method_string());
        record.target = std::string(request.target());
        for (const auto& field : request) {
            record.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
        }
        std::function<void(const RecordedRequest&)> hook_copy;
        {
            std::lock_guard lock(mutex);
            // Recorded before the answer is written, so a client that has its response can rely on
            // finding the request in requests().
            requests.push_back(record);
            hook_copy = hook;
        }
        // Called on a copy and outside the lock, so the hook may call set(), requests() or
        // go_down() without deadlock. It runs on the server's thread, so a slow hook holds up
        // every connection.
        if (hook_copy)
            hook_copy(record);
        if (!co_await answer(stream, request))
            co_return;
    }
}

asio::awaitable<void> FixtureServer::Impl::accept_loop(unsigned round) {
    for (;;) {
        tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
        // Accepted just before the server went down: cut like the others.
        if (round != listen_round)
            co_return;
        beast::error_code ec;
        // Small pieces, trickled single bytes above all, should leave at once and not be gathered
        // by the TCP stack.
        socket.set_option(tcp::no_delay(true), ec);
        // co_spawn keeps the lambda for as long as its coroutine runs, so the captured socket
        // lives that long too.
        asio::co_spawn(
            *ioc,
            [this, round, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                // The server may go down between the accept and this first step, when the socket
                // is not yet in connections and take_down() could not close it.
                if (round != listen_round)
                    co_return;
                try {
                    if (tls) {
                        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
                        // The socket was moved into the TLS stream, so the address to register is
                        // that of the inner one. Registering before the handshake lets an outage
                        // cut a client that is still in it.
                        const Tracked tracked(*this, stream.next_layer());
                        co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                        asio::use_awaitable);
                        ConnectionStream connection(stream);
                        co_await session(connection);
                        close_stream(stream);
                    } else {
                        const Tracked tracked(*this, socket);
                        ConnectionStream connection(socket);
                        co_await session(connection);
                        close_stream(socket);
                    }
                } catch (const std::exception&) {
                    // The client went away or sent garbage; the connection is
                    // done either way. Sockets close with the coroutine frame.
                }
            },
            asio::detached);
    }
}

FixtureServer::FixtureServer() : FixtureServer(ServerOptions{}) {}

FixtureServer::FixtureServer(const ServerOptions& options) : impl_(std::make_unique<Impl>()) {
    if (!options.tls_certificate.empty() && !options.tls_private_key.empty()) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(options.tls_certificate.string());
        impl_->tls->use_private_key_file(options.tls_private_key.string(), asio::ssl::context::pem);
    }
    impl_->port = options.port;
    // Listening before the thread starts means that a failed bind throws from the constructor and
    // that port() is valid on return. Early clients wait in the system's queue.
    impl_->listen();
    impl_->thread = std::thread([ioc = impl_->ioc.get()] {
        // While the server is down nothing may be pending; it still runs
        // until stop().
        const auto keep_running = asio::make_work_guard(*ioc);
        ioc->run();
    });
}

// Listens on `port` (an ephemeral one when 0, then remembered), with a fresh
// accept loop.
void FixtureServer::Impl::listen() {
    if (!acceptor)
        acceptor.emplace(*ioc);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    try {
        acceptor->open(endpoint.protocol());
        // Lets the server bind its old port again while connections from before an outage still
        // linger in the system.
        acceptor->set_option(asio::socket_base::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen();
    } catch (...) {
        beast::error_code ec;
        // open() fails on an acceptor that is already open, so a failed attempt must close it for
        // schedule_return() to be able to try again.
        acceptor->close(ec);
        throw;
    }
    port = acceptor->local_endpoint().port();
    // The loop carries the round it was started in, which is how it can tell an accept that
    // belongs to an earlier listening period.
    asio::co_spawn(
        *ioc,
        [this, round = listen_round]() -> asio::awaitable<void> {
            try {
                co_await accept_loop(round);
            } catch (const std::exception&) {
                // The listener was closed: the server went down or is stopping.
            }
        },
        asio::detached);
}

void FixtureServer::Impl::take_down() {
    // Raised before any socket is closed, so a coroutine that resumes later already sees that its
    // round is over.
    ++listen_round;
    if (down)
        return;
    down = true;
    beast::error_code ec;
    acceptor->close(ec);
    // Closing completes the connections' pending operations with an error,
    // which ends them; the sockets leave the set as their coroutines end.
    for (tcp::socket* socket : connections) close_stream(*socket);
    // Runs last, once the port is closed, and on the server's thread.
    if (outage_hook)
        outage_hook(true);
}

void FixtureServer::Impl::bring_back() {
    if (!down)
        return;
    // If the port is taken this throws and down stays true, so a later attempt still does its work
    // and the hook is not told of a return that did not happen.
    listen();
    down = false;
    if (outage_hook)
        outage_hook(false);
}

// Captures the current return_round, so callers must raise that number before they call this and
// not after. Any later change makes the timer's coroutine give up when it wakes.
void FixtureServer::Impl::schedule_return(std::chrono::milliseconds length) {
    asio::co_spawn(
        *ioc,
        [this, round = return_round, length]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, length);
            for (;;) {
                co_await timer.async_wait(asio::use_awaitable);
                if (round != return_round)
                    co_return;  // overtaken by a later go_down() or come_back()
                try {
                    bring_back();
                    co_return;
                } catch (const std::exception&) {
                    // The port is someone else's for now.
                }
                // Tries again every 100 ms until the port is free or another change overtakes it.
                timer.expires_after(std::chrono::milliseconds(100));
            }
        },
        asio::detached);
}

// Called after each piece is written, so the outage starts at the first piece that reaches the
// threshold: with 1000 and pieces of 400 it comes after 1200 bytes.
void FixtureServer::Impl::count_served(std::uint64_t bytes) {
    served += bytes;
    if (!outage_at || served < *outage_at)
        return;
    outage_at.reset();
    // Cancels a return still scheduled from an earlier outage, which would otherwise cut this one
    // short.
    ++return_round;
    take_down();
    if (outage_length)
        schedule_return(*outage_length);
}

void FixtureServer::Impl::on_server_thread(const std::function<void()>& work) {
    // Request and outage hooks run on this thread; posting and then waiting here would block the
    // only thread that could do the work.
    if (std::this_thread::get_id() == thread.get_id()) {
        work();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because the caller's frame waits for the promise. The context
    // must still be running, which is why the public methods check stopped first.
    asio::post(*ioc, [&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

// Closes the listener and all tracked connections, and has done so when it returns. Raising
// return_round also cancels a timed return, so the server stays down until told otherwise.
void FixtureServer::go_down() {
    if (impl_->stopped)
        return;
    impl_->on_server_thread([impl = impl_.get()] {
        ++impl->return_round;
        impl->take_down();
    });
}

// Listens on the same port again and throws to the caller if that port is now taken. If the server
// is up it only cancels a pending timed return.
void FixtureServer::come_back() {
    if (impl_->stopped)
        return;
    impl_->on_server_thread([impl = impl_.get()] {
        ++impl->return_round;
        impl->bring_back();
    });
}

void FixtureServer::down_for(std::chrono::milliseconds length) {
    if (impl_->stopped)
        return;
    impl_->on_server_thread([impl = impl_.get(), length] {
        // If the server is down already, take_down() changes little, but the old return is
        // cancelled and the new length counts from now.
        ++impl->return_round;
        impl->take_down();
        impl->schedule_return(length);
    });
}

void FixtureServer::outage_after(std::uint64_t body_bytes,
                                 std::optional<std::chrono::milliseconds> length) {
    if (impl_->stopped)
        return;
    impl_->on_server_thread([impl = impl_.get(), body_bytes, length] {
        impl->served = 0;
        impl->outage_at = body_bytes;
        impl->outage_length = length;
        // Applies the test at once, so that a threshold of 0 takes the server down now and not
        // after the next piece.
        impl->count_served(0);
    });
}

void FixtureServer::on_outage(std::function<void(bool down)> hook) {
    if (impl_->stopped)
        return;
    // Taking the hook by reference is enough, since the call returns only after the assignment has
    // run.
    impl_->on_server_thread([impl = impl_.get(), &hook] { impl->outage_hook = std::move(hook); });
}

FixtureServer::~FixtureServer() {
    stop();
}

void FixtureServer::stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop().
    if (impl_->stopped)
        return;
    impl_->stopped = true;
    impl_->ioc->stop();
    // From here on no other thread uses the members, so the rest needs no lock.
    impl_->thread.join();
    // The acceptor belongs to the context and has to go before it.
    impl_->acceptor.reset();
    // Destroying the context destroys the suspended connection coroutines and
    // with them their sockets.
    impl_->ioc.reset();
}

std::uint16_t FixtureServer::port() const {
    return impl_->port;
}

std::string FixtureServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port);
}

void FixtureServer::set(std::string target, Resource resource) {
    std::lock_guard lock(impl_->mutex);
    // A newly set resource starts its faulty_gets count afresh, even under the same target. This
    // has to precede the move of target on the next line.
    impl_->gets_answered.erase(target);
    impl_->resources[std::move(target)] = std::make_shared<const Resource>(std::move(resource));
}

// Later requests get a 404; a response already under way finishes from its own reference. The
// target's GET count is kept.
void FixtureServer::remove(const std::string& target) {
    std::lock_guard lock(impl_->mutex);
    impl_->resources.erase(target);
}

// Edits a copy and swaps it in, so running answers keep the old version, and an edit that throws
// changes nothing. Unlike set() it keeps the GET count. The edit runs under the mutex and must not
// call methods that lock it. An unknown target is ignored.
void FixtureServer::update(const std::string& target, const std::function<void(Resource&)>& edit) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->resources.find(target);
    if (it == impl_->resources.end())
        return;
    auto copy = std::make_shared<Resource>(*it->second);
    edit(*copy);
    it->second = std::move(copy);
}

void FixtureServer::set_version_document(std::string body) {
    Resource document;
    document.body = std::move(body);
    document.content_type = "application/json";
    // A Range header on this target is ignored, so a client gets the whole document.
    document.accept_ranges = false;
    set(std::string(kVersionTarget), std::move(document));
}

void FixtureServer::on_request(std::function<void(const RecordedRequest&)> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->hook = std::move(hook);
}

// Returns a copy, so the caller can go through it while the server records more.
std::vector<RecordedRequest> FixtureServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<RecordedRequest> FixtureServer::requests_for(std::string_view target) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& request : impl_->requests) {
        // Exact comparison with the target as it was sent, query string included.
        if (request.target == target)
            out.push_back(request);
    }
    return out;
}

void FixtureServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

}  // namespace korvel::fixture
