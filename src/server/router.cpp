#include "server/router.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/parse.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "server/add_channel.hpp"

namespace korvel::server {
namespace {

namespace http = boost::beast::http;

// Any page may call us from any origin, with any method and any header; no
// credentials, no exposed headers, no max age, no private-network grant.
void allow_cross_origin(Response& response) {
    response.set(http::field::access_control_allow_origin, "*");
    response.set(http::field::access_control_allow_methods, "*");
    response.set(http::field::access_control_allow_headers, "*");
}

Response answer(http::status status, std::string content_type = {}, std::string body = {}) {
    Response response{status, 11};
    if (!content_type.empty()) {
        response.set(http::field::content_type, content_type);
    }
    response.body() = std::move(body);
    response.content_length(response.body().size());
    allow_cross_origin(response);
    return response;
}

struct Target {
    std::string path;
    std::string_view query;  // still percent-encoded; empty when there is none
};

// Origin form ("/path?query") is what every client sends; the absolute form
// ("http://host/path?query") is accepted as HTTP/1.1 servers must.
std::optional<Target> split_target(std::string_view target) {
    if (target.starts_with('/')) {
        const auto mark = target.find('?');
        if (mark == std::string_view::npos) {
            return Target{std::string(target), {}};
        }
        return Target{std::string(target.substr(0, mark)), target.substr(mark + 1)};
    }
    const auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) {
        return std::nullopt;
    }
    const auto path = uri->encoded_path();
    const auto query = uri->encoded_query();
    return Target{path.empty() ? std::string(1, '/') : std::string(path.data(), path.size()),
                  std::string_view(query.data(), query.size())};
}

}  // namespace

Response route(const Request& request, EventSink& window, ChannelGuard& guard) {
    // The cross-origin layer sits in front of the routes: a preflight never
    // reaches a handler, whatever its path.
    if (request.method() == http::verb::options) {
        return answer(http::status::ok);
    }
    const auto target = split_target(request.target());
    if (!target) {
        return answer(http::status::bad_request);
    }
    if (target->path != "/") {
        return answer(http::status::not_found);
    }
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
        Response response = answer(http::status::method_not_allowed);
        response.set(http::field::allow, "GET,HEAD");
        return response;
    }

    // The rate limit tells pages apart by the Origin their browser sends.
    std::optional<std::string_view> origin;
    if (const auto field = request.find(http::field::origin); field != request.end()) {
        origin = std::string_view(field->value().data(), field->value().size());
    }
    ChannelReply reply = add_channel(target->query, origin, window, guard);
    Response response = answer(static_cast<http::status>(reply.status),
                               std::move(reply.content_type), std::move(reply.body));
    if (reply.retry_after) {
        response.set(http::field::retry_after, std::to_string(reply.retry_after->count()));
    }
    if (head) {
        // Same header, same length, no body.
        response.body().clear();
    }
    return response;
}

Response plain_answer(http::status status) {
    Response response = answer(status);
    response.keep_alive(false);
    return response;
}

}  // namespace korvel::server
