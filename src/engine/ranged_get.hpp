// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/ranged_get.hpp is internal to src/engine"
#endif

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"
#include "limits.hpp"

namespace korvel::engine {

// A strong entity tag as HTTP writes it: a quoted run of visible ASCII other
// than the quote. Only such a tag can guard a resumed range.
bool is_strong_etag(std::string_view raw);

// Whether two tags, as HTTP writes them, name the same version of a file when
// weakness is set aside: equal once a leading W/ is dropped from each.
// Different tags mean a different version; equal ones do not promise equal
// bytes unless both are strong.
bool same_etag_weakly(std::string_view a, std::string_view b);

// Server text that ends up in our messages stays printable: every byte
// outside visible ASCII and the space becomes "?".
std::string printable(std::string_view text);

// Why one GET ended without the rest of the file, and what may follow.
struct GetStop {
    enum class Then {
        Fail,       // nothing: the download fails with `text`
        Retry,      // the network gave way: the same bytes may be asked for again
        StartOver,  // the server cannot continue the partial file
    };
    Then then = Then::Fail;
    std::string text;      // the failure text should nothing follow
    bool reported = true;  // to be logged and sent as an error record when final
    std::string cause;     // for the log line of a retry or a new start
    // A retry that should not wait: the connection was given up because the
    // process had been frozen, not because the network failed.
    bool at_once = false;
};

using GetOutcome = std::expected<void, GetStop>;

// What the caller of get_into_file does as the reply comes in.
class GetObserver {
  public:
    virtual ~GetObserver() = default;
    // The reply passed its checks: its body is the file of `total` bytes from
    // byte `from` on. Called before the file is opened; a failure ends the GET
    // with its text, to be reported.
    virtual Result<void> accepted(std::uint64_t from, std::uint64_t total) = 0;
    // `bytes` more arrived; true asks for everything to be written out and
    // then written() to be called.
    virtual bool arrived(std::uint64_t bytes) = 0;
    // Everything received so far is in the file. A failure ends the GET with
    // its text, not to be reported.
    virtual Result<void> written() = 0;
    // libcurl looked in, about once a second whether or not bytes came. A
    // failure ends the GET with its text, not to be reported.
    virtual Result<void> ticked() = 0;
};

// The file a series of GETs brings in, and what they learn on the way.
struct FileGet {
    const Settings& settings;
    std::string url;
    std::string user_agent;
    const TransferLimits& limits;
    fs::path path;
    // The strong tag (as sent, quoted) that guards every ranged request; the
    // tag of each reply replaces it.
    std::optional<std::string> guard;
    // Whether any body byte arrived in one of them.
    bool body_seen = false;
    // The tag of the reply in hand, as sent; nothing when it carried none.
    std::optional<std::string> reply_tag{};
};

// One GET of `get.path` from byte `from` (a range under If-Range with the
// guard, or the whole file from 0) into the file, checked against the status,
// the Content-Range, the reply's tag and `known_total` (the file's size when
// already known). A 200 in answer to a range starts the file anew.
// Interruptions of the network end it with Retry; so does, with at_once, a
// look that finds no new bytes within wake_gap after a gap of wake_gap
// between two of libcurl's looks (the process was frozen or the Mac slept,
// and the connection most likely died meanwhile). A range the server cannot give, or gives under
// another tag than the guard, ends it with StartOver.
GetOutcome get_into_file(FileGet& get, std::uint64_t from, std::optional<std::uint64_t> known_total,
                         GetObserver& observer);

}  // namespace korvel::engine
