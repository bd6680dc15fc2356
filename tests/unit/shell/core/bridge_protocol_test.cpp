/*
 * Covers both directions of the text protocol between page and native code: parsing a call sent by
 * the page, and building the scripts that carry answers and events back. The script tests compare
 * whole strings, since the result is run as JavaScript and a single unescaped character could
 * change its meaning. Event names are checked separately against a narrow set of characters.
 */
#include <gtest/gtest.h>

#include "shell/core/bridge_protocol.hpp"

namespace korvel::shell {
namespace {

TEST(BridgeProtocolTest, CallsFromThePage) {
    auto call = parse_bridge_message(
        R"({"id":7,"cmd":"plugin:log|log","args":{"level":3,"message":"hi"}})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->id, 7);
    // The command keeps its "plugin:" prefix and the bar; parsing does not split it.
    EXPECT_EQ(call->command, "plugin:log|log");
    EXPECT_EQ(call->args["message"], "hi");

    auto bare = parse_bridge_message(R"({"id":1,"cmd":"get_device_id"})");
    ASSERT_TRUE(bare);
    // Omitted arguments become an empty object, not null, so a handler can treat them as an object
    // in either case.
    EXPECT_TRUE(bare->args.is_object() && bare->args.empty());

    // The id must be a JSON integer, so "1" and 1.5 both fail, and the command must be a text.
    // Arguments may be left out, but an array in their place is refused.
    for (const char* broken : {"", "not json", "[1,2]", R"({"cmd":"x"})", R"({"id":"1","cmd":"x"})",
                               R"({"id":1.5,"cmd":"x"})", R"({"id":1})", R"({"id":1,"cmd":7})",
                               R"({"id":1,"cmd":"x","args":[1]})"}) {
        EXPECT_FALSE(parse_bridge_message(broken)) << broken;
    }
}

TEST(BridgeProtocolTest, ScriptsCarryJsonThatCannotBreakOut) {
    // The leading window.__KORVEL__&& makes the script do nothing in a document where that object
    // is not defined.
    EXPECT_EQ(answer_script(3, true, nlohmann::json("export logs")),
              R"(window.__KORVEL__&&window.__KORVEL__.__answer(3,true,"export logs");)");
    EXPECT_EQ(
        answer_script(4, false, nlohmann::json("a \"quoted\" </script> text")),
        R"(window.__KORVEL__&&window.__KORVEL__.__answer(4,false,"a \"quoted\" </script> text");)");
    // An event's payload is JSON text already, unlike an answer's value, so it carries its own
    // quotes and goes in without a second round of quoting.
    EXPECT_EQ(
        event_script("app-closing", R"("Application is closing...")"),
        R"(window.__KORVEL__&&window.__KORVEL__.__event("app-closing","Application is closing...");)");
    // Bytes that are not UTF-8 cannot reach the page's parser unescaped.
    const std::string script =
        answer_script(5, false, nlohmann::json(std::string("bad \xff byte")));
    // Only the absence of the raw byte is required; what replaces it is left open.
    EXPECT_EQ(script.find('\xff'), std::string::npos);
}

// JSON allows U+2028 and U+2029 raw inside strings; a JavaScript string
// literal before ES2019 does not, so 10.13's web view would reject the whole
// script and the page would wait for its answer for ever.
TEST(BridgeProtocolTest, ScriptsEscapeLineAndParagraphSeparators) {
    // The UTF-8 forms differ only in the last byte, A8 and A9. The neighbours tested below end in
    // A7 and AA, so an escape that looked at E2 80 alone would damage them.
    const std::string ls = "\xE2\x80\xA8", ps = "\xE2\x80\xA9";
    const auto answer = [](const std::string& json) {
        return "window.__KORVEL__&&window.__KORVEL__.__answer(1,true," + json + ");";
    };
    const auto event = [](const std::string& json) {
        return "window.__KORVEL__&&window.__KORVEL__.__event(\"e\"," + json + ");";
    };
    struct Case {
        const char* what;
        std::string script;
        std::string expected;
    };
    const Case cases[] = {
        {"answer text", answer_script(1, true, nlohmann::json("a" + ls + "b" + ps + "c")),
         answer(R"("a\u2028b\u2029c")")},
        {"answer key and nested value",
         answer_script(1, true, nlohmann::json{{"k" + ps, nlohmann::json::array({ls + ls})}}),
         answer(R"({"k\u2029":["\u2028\u2028"]})")},
        {"event payload", event_script("e", "{\"line\":\"x" + ls + "y" + ps + "\"}"),
         event(R"({"line":"x\u2028y\u2029"})")},
        // Their neighbours and other text outside ASCII pass unchanged.
        {"neighbours", answer_script(1, true, nlohmann::json("\xE2\x80\xA7\xE2\x80\xAA下载")),
         answer("\"\xE2\x80\xA7\xE2\x80\xAA下载\"")},
        // A text that spells the escape out keeps its backslash escaped.
        {"escape spelled out", answer_script(1, true, nlohmann::json("\\u2028")),
         answer(R"("\\u2028")")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.script, c.expected) << c.what;
        // Searching for the raw bytes holds even if an expected text above were written with a raw
        // separator by mistake.
        EXPECT_EQ(c.script.find(ls), std::string::npos) << c.what;
        EXPECT_EQ(c.script.find(ps), std::string::npos) << c.what;
    }
}

// Letters, digits and the marks - _ : / . pass where shown; an empty name, spaces, quotes,
// brackets, semicolons and text outside ASCII do not.
TEST(BridgeProtocolTest, EventNames) {
    for (const char* good :
         {"progress", "channel-added", "app-closing", "log://record", "a_b:c/d-1"}) {
        EXPECT_TRUE(valid_event_name(good)) << good;
    }
    for (const char* bad : {"", "with space", "quote\"", "paren(", "semi;colon", "中文"}) {
        EXPECT_FALSE(valid_event_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace korvel::shell
