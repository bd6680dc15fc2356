#pragma once

// What the download, install and command tests share: archive contents, real
// zip files, settings pointing at a loopback fixture server, and a readable
// form of the progress records the page receives.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/download.hpp"
#include "fixture_server/fixture_server.hpp"
#include "lib/fs.hpp"
#include "lib/process.hpp"
#include "lib/settings.hpp"
#include "support/test_support.hpp"

namespace korvel::engine::testing {

// Bytes that differ at every offset, so a misplaced range shows.
inline std::string payload(std::size_t size, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

inline Settings settings_for(const fixture::FixtureServer& server, const fs::path& applications) {
    Settings s;
    s.package_server_url = server.base_url();
    s.user_agent_key = "TestKeyTestKeyTestKeyTestKeyTest";
    s.bundle_identifier = "com.korvel.installer";
    s.applications_dir = applications;
    s.allow_loopback_http = true;
    return s;
}

// Small enough that the stall tests finish quickly, large enough for a
// loaded machine. No waiting for the network: a failure shows as it comes.
inline TransferLimits quick_limits() {
    TransferLimits limits;
    limits.connect_timeout = std::chrono::seconds(10);
    limits.stall_timeout = std::chrono::seconds(1);
    limits.download_patience = std::chrono::milliseconds(0);
    limits.start_patience = std::chrono::milliseconds(0);
    return limits;
}

// The quick limits that wait for the network as the real ones do, in
// milliseconds where the real ones take seconds: waits of 10 ms doubling to
// 40 ms, and `patience` without a byte (or without an answer at the start)
// before giving up.
inline TransferLimits retrying_limits(
    std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    TransferLimits limits = quick_limits();
    limits.first_retry_delay = std::chrono::milliseconds(10);
    limits.max_retry_delay = std::chrono::milliseconds(40);
    limits.retry_jitter = 0.0;
    limits.download_patience = patience;
    limits.start_patience = patience;
    return limits;
}

// Writes `files` (relative path → content; a path ending in "/" is a folder)
// and `links` (relative path → link target, stored as links: zip -y) under a
// fresh folder and zips its content with the real `zip`.
inline void make_zip(const fs::path& archive,
                     const std::vector<std::pair<std::string, std::string>>& files,
                     const std::vector<std::pair<std::string, std::string>>& links = {}) {
    test::TempDir staging;
    for (const auto& [name, content] : files) {
        const fs::path path = staging.path() / name;
        if (name.ends_with("/")) {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(path.parent_path());
        test::write_file(path, content);
    }
    for (const auto& [name, target] : links) {
        const fs::path path = staging.path() / name;
        fs::create_directories(path.parent_path());
        fs::create_symlink(target, path);
    }
    const auto zipped =
        run_process("sh", {"-c", "cd \"$1\" && zip -qry \"$2\" .", "sh", staging.path().string(),
                           fs::absolute(archive).string()});
    ASSERT_TRUE(zipped && zipped->success()) << (zipped ? zipped->err : zipped.error());
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool, for a
// fixture server in TLS mode; trusting it means naming `cert` as the extra CA
// bundle.
struct TestCertificate {
    test::TempDir dir;
    fs::path cert = dir / "cert.pem";
    fs::path key = dir / "key.pem";
    TestCertificate() {
        const auto made =
            run_process("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                    "-keyout", key.string(), "-out", cert.string()});
        if (!made || !made->success())
            throw std::runtime_error("openssl req failed: " + (made ? made->err : made.error()));
    }
    // The fixture server is a Linux test tool and speaks std::filesystem.
    fixture::ServerOptions server_options() const { return {0, cert.string(), key.string()}; }
};

struct Record {
    std::string step;
    double progress = 0;
    std::string message;
    std::optional<std::string> error;
    bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "{" << r.step << ", " << r.progress << ", " << r.message << ", "
              << r.error.value_or("null") << "}";
}

inline std::vector<Record> progress_records(const test::RecordingSink& sink) {
    std::vector<Record> out;
    for (const auto& text : sink.payloads("progress")) {
        const auto json = nlohmann::json::parse(text);
        Record r{json.at("step").get<std::string>(), json.at("progress").get<double>(),
                 json.at("message").get<std::string>(), std::nullopt};
        if (!json.at("error").is_null())
            r.error = json.at("error").get<std::string>();
        out.push_back(std::move(r));
    }
    return out;
}

inline std::vector<Record> error_records(const test::RecordingSink& sink) {
    std::vector<Record> out;
    for (auto& r : progress_records(sink)) {
        if (r.error)
            out.push_back(r);
    }
    return out;
}

inline std::vector<std::string> entries_named(const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> out;
    fs_error ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix))
            out.push_back(name);
    }
    return out;
}

// A `codesign` stand-in on PATH that appends its arguments, one a line, to
// `log` and then runs `then` (prints a message, exits with a status).
inline void add_codesign_stand_in(test::PathStandIns& stand_ins, const fs::path& log,
                                  const std::string& then) {
    stand_ins.add("codesign", "printf '%s\\n' \"$@\" >> '" + log.string() + "'\n" + then);
}

// The arguments the stand-in has recorded so far (none when it never ran).
inline std::vector<std::string> codesign_arguments(const fs::path& log) {
    return test::split_lines(fs::exists(log) ? test::read_file(log) : "");
}

}  // namespace korvel::engine::testing
