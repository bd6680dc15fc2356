#include "server/add_channel.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "lib/logging.hpp"
#include "lib/utf8.hpp"
#include "server/channel_guard.hpp"

namespace korvel::server {
namespace {

constexpr std::string_view kQueryFailure = "Failed to deserialize query string: ";

// Browsers and scripts do not always escape what RFC 3986 wants escaped in a
// query (quotes, braces, raw UTF-8, a lone "%"), and form decoding as every
// web client knows it keeps such bytes as they are. Boost.URL reads strict
// queries only, so those bytes are escaped first; decoding gives them back
// unchanged.
std::string strict_query(std::string_view raw) {
    static constexpr auto kKept = boost::urls::pchars + '/' + '?';
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%' && i + 2 < raw.size() && boost::urls::grammar::hexdig_chars(raw[i + 1]) &&
            boost::urls::grammar::hexdig_chars(raw[i + 2])) {
            out.append(raw.substr(i, 3));
            i += 2;
        } else if (kKept(c)) {
            out += c;
        } else {
            out += boost::urls::encode(std::string_view(&c, 1), kKept);
        }
    }
    return out;
}

Result<ChannelParams> query_failure(std::string_view problem, std::string_view field) {
    return fail(std::string(kQueryFailure) + std::string(problem) + " `" + std::string(field) +
                "`");
}

// "\u{…}" with the code point in lower-case hex.
void append_code_point(std::string& out, unsigned code_point) {
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "\\u{%x}", code_point);
    out += hex.data();
}

}  // namespace

Result<ChannelParams> parse_channel_query(std::string_view raw_query) {
    const std::string query = strict_query(raw_query);
    if (!boost::urls::parse_query(query)) {
        // Cannot happen after strict_query; kept so a change there fails softly.
        return fail(std::string(kQueryFailure) + "invalid query");
    }
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    const boost::urls::params_view params(query, form);

    std::optional<std::string> channel;
    std::optional<std::string> web_id;
    for (const auto& param : params) {
        const std::string key = utf8_lossy(param.key);
        std::optional<std::string>* field = nullptr;
        if (key == "channel") {
            field = &channel;
        } else if (key == "web_id") {
            field = &web_id;
        } else {
            continue;
        }
        if (field->has_value()) {
            return query_failure("duplicate field", key);
        }
        // A pair without "=" is the field with an empty value.
        *field = param.has_value ? utf8_lossy(param.value) : std::string();
    }
    if (!channel) {
        return query_failure("missing field", "channel");
    }
    if (!web_id) {
        return query_failure("missing field", "web_id");
    }
    return ChannelParams{std::move(*channel), std::move(*web_id)};
}

std::string channel_added_payload(const ChannelParams& params) {
    const nlohmann::ordered_json payload{{"channel", params.channel}, {"web_id", params.web_id}};
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            switch (byte) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default: {
                    std::array<char, 8> hex{};
                    std::snprintf(hex.data(), hex.size(), "\\x%02x", byte);
                    out += hex.data();
                }
            }
            continue;
        }
        // The text is valid UTF-8 here, so C1 controls (U+0080..U+009F) are
        // C2 80..C2 9F. The line/paragraph separators and the bidi embeddings
        // and overrides (U+2028..U+202E) are E2 80 A8..E2 80 AE, the bidi
        // isolates (U+2066..U+2069) E2 81 A6..E2 81 A9: a viewer would break
        // the line there or show the rest of it reordered.
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        if (byte == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
            append_code_point(out, next(1));
            i += 1;
            continue;
        }
        if (byte == 0xe2 && ((next(1) == 0x80 && next(2) >= 0xa8 && next(2) <= 0xae) ||
                             (next(1) == 0x81 && next(2) >= 0xa6 && next(2) <= 0xa9))) {
            append_code_point(out, 0x2000u | ((next(1) & 0x3fu) << 6) | (next(2) & 0x3fu));
            i += 2;
            continue;
        }
        out += static_cast<char>(byte);
    }
    return out;
}

ChannelReply add_channel(std::string_view raw_query, std::optional<std::string_view> origin,
                         EventSink& window, ChannelGuard& guard) {
    auto params = parse_channel_query(raw_query);
    if (!params) {
        return {400, "text/plain; charset=utf-8", std::move(params.error())};
    }
    // A bad query costs nothing but its answer, so only requests that would
    // log and broadcast count against the rate limit.
    if (const auto wait = guard.admit(origin)) {
        return {429, "text/plain; charset=utf-8", "Too many requests", *wait};
    }
    const std::size_t cap = guard.value_cap();
    guard.log().write({{logging::Level::info, logged_value("CHANNEl**", params->channel, cap)},
                       {logging::Level::info, logged_value("WEBID**", params->web_id, cap)}});

    if (auto sent = window.emit(kChannelAddedEvent, channel_added_payload(*params)); !sent) {
        guard.log().write({{logging::Level::error, "Failed to emit event: " + sent.error()}});
    }

    const nlohmann::ordered_json reply{
        {"status", "success"},
        {"message", "Added channel " + params->channel + " with web_id " + params->web_id}};
    return {200, "application/json",
            reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace korvel::server
