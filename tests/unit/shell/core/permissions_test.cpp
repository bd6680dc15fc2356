/*
 * Checks the permission decisions made from the compiled-in configuration, not from grants written
 * for the test. Each table pairs an input with the expected answer and runs it through
 * PermissionCheck for a window label. Commands are judged by label and name, URLs by label and
 * pattern. A change to the configured grants can therefore fail these tests without any change to
 * the checking code.
 */
#include <gtest/gtest.h>

#include "shell/core/permissions.hpp"

namespace korvel::shell {
namespace {

class PermissionsTest : public ::testing::Test {
  protected:
    // Built anew for each test, as gtest makes a fresh fixture object every time.
    PermissionCheck check{compiled_config().value().grants};
};

TEST_F(PermissionsTest, CommandsOfTheMainWindow) {
    // The last rows are near misses: a different case, a trailing space, an empty command name and
    // the bare prefix are all refused, so a name must match to the character.
    const std::vector<std::pair<std::string, bool>> cases{
        // The program's own commands are outside the grant and always pass.
        {"download_app_and_install", true},
        {"export_logs", true},
        {"get_device_id", true},
        // Built-ins the page and its edge cases use.
        {"plugin:event|listen", true},
        {"plugin:event|unlisten", true},
        {"plugin:event|emit", true},
        {"plugin:event|emit_to", true},
        {"plugin:log|log", true},
        {"plugin:opener|open_url", true},
        {"plugin:dialog|message", true},
        {"plugin:dialog|ask", true},
        {"plugin:dialog|confirm", true},
        {"plugin:dialog|save", true},
        {"plugin:app|name", true},
        {"plugin:app|version", true},
        {"plugin:window|title", true},
        {"plugin:window|inner_size", true},
        {"plugin:path|join", true},
        // Anything that changes a window is outside the grant.
        {"plugin:window|set_title", false},
        {"plugin:window|set_size", false},
        {"plugin:window|close", false},
        {"plugin:window|set_resizable", false},
        {"plugin:fs|read_file", false},
        {"plugin:shell|execute", false},
        // Exact names only.
        {"plugin:Window|title", false},
        {"plugin:window|Title", false},
        {"plugin:window|title ", false},
        {"plugin:window|", false},
        {"plugin:", false},
    };
    for (const auto& [command, allowed] : cases) {
        EXPECT_EQ(check.command_allowed("main", command), allowed) << command;
    }
}

// Labels are case-sensitive too: "Main" does not get the grant of "main". The program's own
// command still passes for a window without a grant, while an otherwise acceptable URL does not.
TEST_F(PermissionsTest, AWindowWithoutAGrantGetsNoBuiltIns) {
    EXPECT_FALSE(check.command_allowed("other", "plugin:window|title"));
    EXPECT_FALSE(check.command_allowed("Main", "plugin:window|title"));
    EXPECT_TRUE(check.command_allowed("other", "export_logs"));
    EXPECT_FALSE(check.url_allowed("other", "https://example.com"));
}

TEST_F(PermissionsTest, OpenerUrlPatterns) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://example.com", true},
        {"https://example.com/a/b/c?d=e#f", true},  // "*" crosses "/"
        {"http://127.0.0.1:8080/", true},
        {"mailto:support@example.com", true},
        {"tel:+86-10-1234-5678", true},
        {"https://", true},
        {"file:///etc/passwd", false},
        {"ftp://example.com/file.zip", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hi", false},
        {"korvel://localhost/index.html", false},
        {"HTTPS://EXAMPLE.COM", false},  // glob patterns are case-sensitive
        {" https://example.com", false},
        {"https:example.com", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(check.url_allowed("main", url), allowed) << url;
    }
}

}  // namespace
}  // namespace korvel::shell
