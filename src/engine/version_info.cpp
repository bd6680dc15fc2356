#include "version_info.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "http.hpp"
#include "lib/logging.hpp"
#include "lib/process.hpp"
#include "lib/utf8.hpp"
#include "outage.hpp"
#include "progress.hpp"
#include "user_agent.hpp"

namespace korvel::engine {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 6> kFieldNames = {"OS",    "stVer", "stUrl",
                                                         "exVer", "exUrl", "exPercent"};
constexpr std::size_t kPercentField = 5;

// Reads the document straight from the token stream so that the rules the
// package server relies on hold exactly: a duplicate key is an error (a DOM
// would silently keep one of them), extra keys are skipped without being
// built, and exPercent must be a plain unsigned integer that fits 32 bits.
class VersionDocumentReader final : public nlohmann::json_sax<Json> {
  public:
    std::vector<VersionInfo> records;
    std::string error;

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t value) override {
        // The lexer hands out signed integers only for a leading minus.
        return scalar("the negative number " + std::to_string(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (!in_record_value())
            return scalar("a number");
        if (field_ != kPercentField)
            return wrong_type("a number");
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return wrong_type("the number " + std::to_string(value));
        }
        current_.exPercent = static_cast<std::uint32_t>(value);
        return true;
    }
    bool number_float(number_float_t, const string_t& text) override {
        return scalar("the number " + text);
    }
    bool string(string_t& value) override {
        if (!in_record_value())
            return scalar("a string");
        if (field_ == kPercentField)
            return wrong_type("a string");
        text_field(field_) = std::move(value);
        return true;
    }
    bool binary(binary_t&) override { return scalar("binary data"); }

    bool start_object(std::size_t) override { return open(Form::Object); }
    bool start_array(std::size_t) override { return open(Form::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (skip_depth_ > 0)
            return true;
        std::size_t index = 0;
        while (index < kFieldNames.size() && kFieldNames[index] != name) ++index;
        if (index == kFieldNames.size()) {
            skip_next_value_ = true;
            return true;
        }
        if (seen_[index])
            return reject("duplicate field `" + name + "`");
        seen_[index] = true;
        field_ = index;
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view what = ex.what();
        if (const auto tag_end = what.find("] ");
            what.starts_with("[json.exception.") && tag_end != what.npos) {
            what.remove_prefix(tag_end + 2);
        }
        // The excerpt it quotes may cut a character in half.
        error = utf8_lossy(what);
        return false;
    }

  private:
    enum class Form { Object, Array };

    // Depth 0: outside the document; 1: in the top-level array; 2: in a record.
    int depth_ = 0;
    Form form_ = Form::Object;
    VersionInfo current_;
    std::array<bool, 6> seen_{};
    std::size_t field_ = 0;       // the field the next value belongs to
    std::size_t next_index_ = 0;  // array form: position of the next value
    bool skip_next_value_ = false;
    std::size_t skip_depth_ = 0;  // > 0 inside the value of a skipped key

    std::string& text_field(std::size_t index) {
        switch (index) {
            case 0:
                return current_.OS;
            case 1:
                return current_.stVer;
            case 2:
                return current_.stUrl;
            case 3:
                return current_.exVer;
            default:
                return current_.exUrl;
        }
    }

    std::string where() const { return "record " + std::to_string(records.size() + 1) + ": "; }

    bool reject(const std::string& why) {
        error = where() + why;
        return false;
    }

    bool wrong_type(const std::string& found) {
        const std::string expected =
            field_ == kPercentField ? "an integer from 0 to 4294967295" : "a string";
        return reject("field `" + std::string(kFieldNames[field_]) + "` must be " + expected +
                      ", found " + found);
    }

    // Positions the reader on the field of the value that starts now. False
    // when the value is not inside a record (or belongs to a skipped key).
    bool in_record_value() {
        if (depth_ != 2 || skip_depth_ > 0)
            return false;
        if (form_ == Form::Object && skip_next_value_)
            return false;
        return form_ != Form::Array || next_array_field();
    }

    bool scalar(const std::string& found) {
        if (skip_depth_ > 0)
            return true;
        if (depth_ == 0) {
            error = "expected an array of version records, found " + found;
            return false;
        }
        if (depth_ == 1)
            return reject("expected an object or an array, found " + found);
        if (form_ == Form::Object && skip_next_value_) {
            skip_next_value_ = false;
            return true;
        }
        return misplaced(found);
    }

    bool too_many_values() { return reject("expected an array of 6 values, found more"); }

    // Array form: the field at the next position; false past the sixth.
    bool next_array_field() {
        if (next_index_ >= kFieldNames.size())
            return false;
        field_ = next_index_++;
        return true;
    }

    // A value of a kind no field takes, where a field's value belongs.
    bool misplaced(const std::string& found) {
        if (form_ == Form::Array && !next_array_field())
            return too_many_values();
        return wrong_type(found);
    }

    bool open(Form form) {
        const char* found = form == Form::Object ? "an object" : "an array";
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        switch (depth_) {
            case 0:
                if (form != Form::Array) {
                    error = std::string("expected an array of version records, found ") + found;
                    return false;
                }
                depth_ = 1;
                return true;
            case 1:
                form_ = form;
                current_ = VersionInfo{};
                seen_ = {};
                next_index_ = 0;
                skip_next_value_ = false;
                depth_ = 2;
                return true;
            default:
                if (form_ == Form::Object && skip_next_value_) {
                    skip_next_value_ = false;
                    skip_depth_ = 1;
                    return true;
                }
                return misplaced(found);
        }
    }

    bool close() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (depth_ == 2) {
            if (form_ == Form::Object) {
                for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
                    if (!seen_[i])
                        return reject("missing field `" + std::string(kFieldNames[i]) + "`");
                }
            } else if (next_index_ != kFieldNames.size()) {
                return reject("expected an array of 6 values, found " +
                              std::to_string(next_index_));
            }
            records.push_back(std::move(current_));
            depth_ = 1;
            return true;
        }
        depth_ = 0;
        return true;
    }
};

// A version document is a few hundred bytes. Past this size the request ends
// instead of growing memory for as long as a server keeps sending.
constexpr std::size_t kMaxDocumentSize = 1024 * 1024;

struct DocumentBody {
    std::string text;
    bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<DocumentBody*>(target);
    const std::size_t n = size * count;
    if (n > kMaxDocumentSize - body->text.size()) {
        body->too_large = true;
        return 0;  // makes libcurl abort the transfer
    }
    body->text.append(data, n);
    return n;
}

}  // namespace

Result<std::vector<VersionInfo>> parse_version_document(std::string_view body) {
    VersionDocumentReader reader;
    // Strict: whitespace may follow the array, anything else is rejected.
    if (!Json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true)) {
        return fail(reader.error.empty() ? std::string("invalid document") : reader.error);
    }
    return std::move(reader.records);
}

namespace {

// One request for the document; see fetch_version_info.
Attempted<std::vector<VersionInfo>> fetch_once(const Settings& settings,
                                               const TransferLimits& limits, StartNotice& notice) {
    const std::string fetch_failed = "Failed to fetch version info: ";
    const auto failed = [](std::string text, bool network = false) {
        return std::unexpected(RequestFailure{std::move(text), network});
    };
    auto request = new_request(settings, settings.version_url(), build_user_agent(settings));
    if (!request)
        return failed(fetch_failed + request.error());

    CURL* curl = request->get();
    DocumentBody body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // A larger announced length is refused before the body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxDocumentSize));
    apply_transfer_limits(curl, limits);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.document_deadline.count()));
    const SilenceListener listener(curl, notice);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const bool success_status = status >= 200 && status < 300;

    if (body.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return failed(fetch_failed + "the version document is larger than 1 MiB");

    if (code != CURLE_OK) {
        // A success status means the answer came but its body did not.
        const std::string prefix = success_status ? "Failed to parse version info: " : fetch_failed;
        return failed(prefix + curl_error_text(code, error_buffer), is_network_failure(code));
    }
    if (!success_status) {
        // Reported as what it is instead of as a JSON error about an error page.
        return failed(fetch_failed + "HTTP status " + std::to_string(status));
    }
    auto list = parse_version_document(body.text);
    if (!list)
        return failed("Failed to parse version info: " + list.error());
    return std::move(*list);
}

}  // namespace

Result<std::vector<VersionInfo>> fetch_version_info(const Settings& settings,
                                                    const TransferLimits& limits,
                                                    const Progress& progress) {
    auto list = ride_out_at_start<std::vector<VersionInfo>>(
        limits, progress, "Version request",
        [&](StartNotice& notice) { return fetch_once(settings, limits, notice); });
    if (!list)
        return fail(std::move(list.error().text));
    return std::move(*list);
}

StageResult<std::string> package_key_for_machine(const ProcessLimits& limits) {
    const auto output = run_process("uname", {"-m"}, limits);
    if (!output) {
        return stage_failed(ProgressStep::Downloading,
                            "Failed to execute process: " + output.error());
    }
    if (output->timed_out) {
        return stage_failed(ProgressStep::Downloading,
                            "Failed to get arch: " + timeout_message("uname", *output->timed_out));
    }
    if (const auto bad = utf8_error(output->out)) {
        return stage_failed(ProgressStep::Downloading, "Failed to get arch: " + *bad);
    }
    const std::string_view arch = trim_unicode_whitespace(output->out);
    if (arch == "x86_64")
        return std::string("korvel-suite-macos-x64");
    if (arch == "arm64")
        return std::string("korvel-suite-macos-arm64");
    return stage_failed(ProgressStep::Downloading,
                        "Unsupported architecture: " + std::string(arch));
}

StageResult<VersionInfo> select_package(const std::vector<VersionInfo>& list,
                                        std::string_view key) {
    for (const auto& record : list) {
        if (record.OS == key) {
            logging::info(logging::kLibTarget, "Download URL: " + record.exUrl);
            logging::info(logging::kLibTarget, "Version: " + record.exVer);
            return record;
        }
    }
    return stage_failed(ProgressStep::Downloading, "No version found for OS: " + std::string(key));
}

}  // namespace korvel::engine
