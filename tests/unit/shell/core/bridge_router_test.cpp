/*
 * Drives the router with raw message texts, as the page would send them, and checks what comes
 * back and what got through. A message passes the size, depth and shape limits, then goes to the
 * event commands, a built-in group or the program, and the answer arrives at a recording
 * transport. The fixture's handlers note each call they see, so a refusal before dispatch can be
 * told from one after it. Events take the other way, from deliver_event to a script, and only
 * while the page has a listener for them.
 */
#include "shell/core/bridge_router.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel::shell {
namespace {

using nlohmann::json;

// An answer as the page receives it: the value is the JSON text.
struct Answer {
    std::int64_t id;
    bool ok;
    std::string value;
    // Lets whole vectors of answers be compared at once, which checks their number and order too.
    bool operator==(const Answer&) const = default;
};

// GoogleTest uses this operator to print an answer when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << a.id << (a.ok ? " ok " : " failed ") << a.value;
}

// The page as the router sees it: what was answered and which scripts ran.
class RecordingTransport final : public BridgeTransport {
  public:
    // The value is turned into text at once, so tests compare exactly what the page would read.
    // The lock is needed because an answer may come from another thread, as the export_logs test
    // does.
    void deliver_answer(std::int64_t id, bool ok, const json& value) override {
        std::lock_guard lock(mutex_);
        answers_.push_back({id, ok, to_json_text(value)});
    }
    void run_script(const std::string& script) override {
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
    }
    // Taking the answers also empties the list, so each case in a loop sees only its own.
    std::vector<Answer> take_answers() {
        std::lock_guard lock(mutex_);
        return std::exchange(answers_, {});
    }
    std::vector<std::string> take_scripts() {
        std::lock_guard lock(mutex_);
        return std::exchange(scripts_, {});
    }

  private:
    // Guards both lists below.
    std::mutex mutex_;
    std::vector<Answer> answers_;
    std::vector<std::string> scripts_;
};

class NullSink final : public EventSink {
  public:
    // Emitting does nothing: the tests use this sink only for its identity, to see whether the
    // program is handed the same window pointer.
    Result<void> emit(std::string_view, std::string_view) override { return {}; }
};

// The router over the real grant of window "main", with stand-ins for the
// command groups the window and the program supply. Each stand-in notes
// what reached it, so a test sees whether a call was dispatched at all.
class BridgeRouterTest : public ::testing::Test {
  protected:
    // routes() runs while the members are still being initialised. It copies window, and the
    // router also receives transport, so both must be declared before router.
    BridgeRouterTest()
        : router("main", PermissionCheck(compiled_config().value().grants), transport, routes()) {}

    BridgeRoutes routes() {
        BridgeRoutes r;
        // A handler returns true once it has taken the call, and false if it does not know the
        // name; the router then answers "not found". The call is noted first, so even an unknown
        // name shows up in dispatched.
        r.builtins["app"] = [this](const std::string& name, Invocation& in) {
            dispatched.push_back("app|" + name);
            if (name != "name") {
                return false;
            }
            in.respond(json("KorvelInstaller"));
            return true;
        };
        r.builtins["window"] = [this](const std::string& name, Invocation&) -> bool {
            dispatched.push_back("window|" + name);
            if (name == "title") {
                // The router catches this and puts the text into the answer: "plugin:window|title
                // failed: no window".
                throw std::runtime_error("no window");
            }
            return false;
        };
        r.program = [this](Invocation& in) {
            dispatched.push_back(in.command);
            // Arguments are stored as text, so a test can compare the nested structure as one
            // string.
            program_calls.push_back(
                {in.command, to_json_text(in.args), in.window_label, in.window == window});
            if (in.command == "get_device_id") {
                in.respond(json("device-1"));
                return true;
            }
            if (in.command == "export_logs") {
                // Keeping a copy of the responder lets the answer outlive this call. Returning
                // true without having answered tells the router that the answer is still to come.
                pending.push_back(in.respond);  // answered later, from a task
                return true;
            }
            return false;
        };
        r.window = window;
        return r;
    }

    struct ProgramCall {
        std::string command;
        std::string args;
        std::string window_label;
        // True if the call carried the very sink the fixture put into the routes.
        bool got_window_handle;
    };

    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    EventSinkPtr window = std::make_shared<NullSink>();
    std::vector<std::string> dispatched;
    std::vector<ProgramCall> program_calls;
    std::vector<Responder> pending;
    // Must stay the last member: its initialiser calls routes(), which reads members declared
    // above.
    BridgeRouter router;
};

TEST_F(BridgeRouterTest, EachCallGoesToItsCommandOrIsRefused) {
    struct Case {
        const char* message;
        Answer answer;
        std::vector<std::string> dispatched;
    };
    // "not allowed" comes from the grant, "not found" from the routes. A name without the
    // "plugin:" prefix goes to the program, even the bare "plugin", and names are case-sensitive.
    const std::vector<Case> cases{
        // Granted built-ins reach their group.
        {R"({"id":1,"cmd":"plugin:app|name"})", {1, true, R"("KorvelInstaller")"}, {"app|name"}},
        // Outside the grant: refused before any group sees it.
        {R"({"id":2,"cmd":"plugin:window|set_title","args":{"value":"x"}})",
         {2, false, R"("plugin:window|set_title not allowed")"},
         {}},
        {R"({"id":3,"cmd":"plugin:fs|read_file","args":{"path":"/etc/passwd"}})",
         {3, false, R"("plugin:fs|read_file not allowed")"},
         {}},
        // Granted, but no group of that name, or the group lacks the command.
        {R"({"id":4,"cmd":"plugin:path|join"})",
         {4, false, R"("command plugin:path|join not found")"},
         {}},
        {R"({"id":5,"cmd":"plugin:window|inner_size"})",
         {5, false, R"("command plugin:window|inner_size not found")"},
         {"window|inner_size"}},
        // A command that throws is answered with its failure.
        {R"({"id":6,"cmd":"plugin:window|title"})",
         {6, false, R"("plugin:window|title failed: no window")"},
         {"window|title"}},
        // The program's commands, and names it does not know.
        {R"({"id":7,"cmd":"get_device_id"})", {7, true, R"("device-1")"}, {"get_device_id"}},
        {R"({"id":8,"cmd":"get_device_id","args":null})",
         {8, true, R"("device-1")"},
         {"get_device_id"}},
        {R"({"id":9,"cmd":"GET_DEVICE_ID"})",
         {9, false, R"("command GET_DEVICE_ID not found")"},
         {"GET_DEVICE_ID"}},
        {R"({"id":10,"cmd":"plugin"})", {10, false, R"("command plugin not found")"}, {"plugin"}},
        // Events travel from native code to the page only: the grant admits
        // the page's own emit, but there is none.
        {R"({"id":11,"cmd":"plugin:event|emit","args":{"event":"x"}})",
         {11, false, R"("command plugin:event|emit not found")"},
         {}},
    };
    for (const auto& c : cases) {
        dispatched.clear();
        router.handle(c.message);
        // Comparing with a list of one also catches a call that is answered twice.
        EXPECT_EQ(transport->take_answers(), std::vector<Answer>{c.answer}) << c.message;
        EXPECT_EQ(dispatched, c.dispatched) << c.message;
    }
}

TEST_F(BridgeRouterTest, ProgramCommandsGetTheCallAndMayAnswerLaterOnce) {
    router.handle(R"({"id":21,"cmd":"export_logs","args":{"a":[1,{"b":"c"}]}})");
    ASSERT_EQ(program_calls.size(), 1u);
    EXPECT_EQ(program_calls[0].command, "export_logs");
    EXPECT_EQ(program_calls[0].args, R"({"a":[1,{"b":"c"}]})");
    EXPECT_EQ(program_calls[0].window_label, "main");
    EXPECT_TRUE(program_calls[0].got_window_handle);
    // The handler took the call but has not responded, and the router must not answer in its
    // place.
    EXPECT_TRUE(transport->take_answers().empty());

    ASSERT_EQ(pending.size(), 1u);
    // The responder is copied into the thread, as a real task would hold it. The first response
    // settles call 21 as a failure, and the second must not reach the page.
    std::thread task([respond = pending[0]] {
        respond(fail("Failed to copy log file: No space left on device"));
        respond(json("a second answer is dropped"));
    });
    // Joining first ensures that both responses have been made before the answers are read.
    task.join();
    EXPECT_EQ(transport->take_answers(),
              (std::vector<Answer>{
                  {21, false, R"("Failed to copy log file: No space left on device")"}}));
}

TEST_F(BridgeRouterTest, CommandsWithoutProgramAreNotFound) {
    // This router shares the fixture's transport, so its answers land in the same list. With no
    // routes at all, both calls must end as "not found" rather than in a call to an empty
    // function.
    BridgeRouter bare("main", PermissionCheck(compiled_config().value().grants), transport,
                      BridgeRoutes{});
    bare.handle(R"({"id":1,"cmd":"get_device_id"})");
    bare.handle(R"({"id":2,"cmd":"plugin:app|name"})");
    EXPECT_EQ(transport->take_answers(),
              (std::vector<Answer>{{1, false, R"("command get_device_id not found")"},
                                   {2, false, R"("command plugin:app|name not found")"}}));
}

TEST_F(BridgeRouterTest, ThePageHearsOnlyEventsItListensTo) {
    // Builds the script expected for event number n, while send below delivers that event. The
    // numbers show which deliveries got through.
    const auto ping = [](int n) {
        return R"(window.__KORVEL__&&window.__KORVEL__.__event("probe-ping",{"n":)" +
               std::to_string(n) + "});";
    };
    const auto send = [this](int n) {
        router.deliver_event("probe-ping", R"({"n":)" + std::to_string(n) + "}");
    };
    // Nobody listens yet, so this event is dropped and not kept for later listeners.
    send(0);
    router.handle(R"({"id":2,"cmd":"plugin:event|listen","args":{"event":"probe-ping"}})");
    // The second listener gets id 2, yet send(1) must produce a single script: the page is told
    // once per event, however many listeners it has.
    router.handle(R"({"id":3,"cmd":"plugin:event|listen","args":{"event":"probe-ping"}})");
    send(1);
    router.deliver_event("probe-pong", "{}");
    // One of two listeners gone: the page still listens.
    router.handle(R"({"id":4,"cmd":"plugin:event|unlisten","args":{"event":"probe-ping","id":1}})");
    send(2);
    // An id of another event, or one never given, changes nothing.
    router.handle(R"({"id":5,"cmd":"plugin:event|unlisten","args":{"event":"probe-pong","id":2}})");
    router.handle(R"({"id":6,"cmd":"plugin:event|unlisten","args":{"event":"probe-ping","id":9}})");
    send(3);
    // Removes the last listener, so event 4 no longer reaches the page.
    router.handle(R"({"id":7,"cmd":"plugin:event|unlisten","args":{"event":"probe-ping","id":2}})");
    send(4);
    EXPECT_EQ(transport->take_scripts(), (std::vector<std::string>{ping(1), ping(2), ping(3)}));
    // listen answers with the new listener's id, counted from 1. unlisten answers null even for
    // calls 5 and 6, which removed nothing.
    EXPECT_EQ(transport->take_answers(), (std::vector<Answer>{{2, true, "1"},
                                                              {3, true, "2"},
                                                              {4, true, "null"},
                                                              {5, true, "null"},
                                                              {6, true, "null"},
                                                              {7, true, "null"}}));

    // A new document starts without listeners; ids keep counting.
    router.handle(R"({"id":9,"cmd":"plugin:event|listen","args":{"event":"probe-ping"}})");
    // The listen just before gives this step something to forget. Without it, send(5) would be
    // silent in any case.
    router.page_replaced();
    send(5);
    EXPECT_TRUE(transport->take_scripts().empty());
    EXPECT_EQ(transport->take_answers(), (std::vector<Answer>{{9, true, "3"}}));
}

// A missing, malformed or non-text event name gets the same answer, and a listener id must be a
// number: "1" in quotes is refused.
TEST_F(BridgeRouterTest, EventCommandsCheckTheirArguments) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {R"({"id":1,"cmd":"plugin:event|listen","args":{}})", "Invalid event name"},
        {R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"a b"}})", "Invalid event name"},
        {R"({"id":1,"cmd":"plugin:event|listen","args":{"event":7}})", "Invalid event name"},
        {R"({"id":1,"cmd":"plugin:event|unlisten","args":{"event":"x"}})",
         "unlisten needs an event name and a listener id"},
        {R"({"id":1,"cmd":"plugin:event|unlisten","args":{"event":"x","id":"1"}})",
         "unlisten needs an event name and a listener id"},
    };
    for (const auto& [message, text] : cases) {
        router.handle(message);
        // to_json_text adds the JSON quotes, because the recorded answers hold JSON text and not
        // the plain message.
        EXPECT_EQ(transport->take_answers(), (std::vector<Answer>{{1, false, to_json_text(text)}}))
            << message;
    }
    EXPECT_TRUE(transport->take_scripts().empty());
}

// `levels` arrays inside each other.
std::string nested_arrays(std::size_t levels) {
    // For 2 levels this gives "[[]]".
    return std::string(levels, '[') + std::string(levels, ']');
}

// A call of get_device_id whose arguments carry `pad` characters, so that the
// whole message is `size` bytes long.
std::string message_of_size(std::int64_t id, std::size_t size) {
    // size must be at least the length of head and tail together, or the subtraction below wraps
    // around. With a one-digit id these take 45 and 3 bytes, which leaves size - 48 for the
    // padding.
    const std::string head =
        R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_device_id","args":{"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// A refused message is still answered if its call id can be read from the text, since the page
// would otherwise wait for that call. Without a usable id there is nobody to answer. In neither
// case may a handler run.
TEST_F(BridgeRouterTest, HostileMessagesAreAnsweredWhenTheyNameTheirCallAndNeverDispatched) {
    const std::string huge(2 * kMaxBridgeMessageBytes, 'a');
    // 400,000 brackets each way make about 800 KB, below the size limit of 1 MiB, so these cases
    // fail on depth and not on size.
    const std::size_t deep = 400'000;  // far beyond what a recursive copy survives
    std::string deep_objects;
    // Each level adds 5 bytes here and 1 closing brace later: 150,000 levels come to 900,001 bytes
    // with the inner 0, again below 1 MiB.
    for (std::size_t i = 0; i < 150'000; ++i) {
        deep_objects += R"({"a":)";
    }
    deep_objects += "0" + std::string(150'000, '}');

    struct Case {
        const char* name;
        std::string message;
        std::optional<Answer> answer;  // nothing when the text names no call id
    };
    // Several texts are broken only after the id, and the id is still used for the answer. With a
    // repeated id the last one counts, so 6 followed by "x" leaves none. In the oversized texts an
    // id ahead of the padding is found, while one behind it is not.
    const std::vector<Case> cases{
        {"empty", "", std::nullopt},
        {"not JSON", "not json", std::nullopt},
        {"a JSON array", R"([{"id":3,"cmd":"get_device_id"}])", std::nullopt},
        {"id as text", R"({"id":"4","cmd":"get_device_id"})", std::nullopt},
        {"id as fraction", R"({"id":4.5,"cmd":"get_device_id"})", std::nullopt},
        {"no id", R"({"cmd":"get_device_id"})", std::nullopt},
        {"id overwritten by a later text id", R"({"id":6,"id":"x","cmd":"get_device_id"})",
         std::nullopt},
        {"command a number", R"({"id":7,"cmd":7})",
         Answer{7, false, R"("bridge message has no command name")"}},
        {"no command", R"({"id":8})", Answer{8, false, R"("bridge message has no command name")"}},
        {"arguments an array", R"({"id":9,"cmd":"get_device_id","args":[1]})",
         Answer{9, false, R"("bridge message arguments are not an object")"}},
        {"arguments a text", R"({"id":10,"cmd":"get_device_id","args":"x"})",
         Answer{10, false, R"("bridge message arguments are not an object")"}},
        {"cut off", R"({"id":11,"cmd":"get_device_id","args":{)",
         Answer{11, false, R"("bridge message is not a JSON object")"}},
        {"trailing text", R"({"id":12,"cmd":"get_device_id"} x)",
         Answer{12, false, R"("bridge message is not a JSON object")"}},
        {"invalid UTF-8", "{\"id\":13,\"cmd\":\"get_device_id\xff\"}",
         Answer{13, false, R"("bridge message is not a JSON object")"}},
        {"lone surrogate", R"({"id":14,"cmd":"get_device_id","args":{"s":"\ud800"}})",
         Answer{14, false, R"("bridge message is not a JSON object")"}},
        {"huge", R"({"id":15,"cmd":"get_device_id","args":{"pad":")" + huge + R"("}})",
         Answer{15, false, R"("bridge message is larger than 1 MiB")"}},
        {"huge, id at the end",
         R"({"cmd":"get_device_id","args":{"pad":")" + huge + R"("},"id":16})", std::nullopt},
        {"deep arrays",
         R"({"id":17,"cmd":"get_device_id","args":{"a":)" + nested_arrays(deep) + "}}",
         Answer{17, false, R"("bridge message is nested more than 64 levels deep")"}},
        {"deep objects", R"({"id":18,"cmd":"get_device_id","args":)" + deep_objects + "}",
         Answer{18, false, R"("bridge message is nested more than 64 levels deep")"}},
        {"deep and cut off", R"({"id":19,"cmd":"get_device_id","args":)" + std::string(deep, '['),
         Answer{19, false, R"("bridge message is nested more than 64 levels deep")"}},
    };
    for (const auto& c : cases) {
        router.handle(c.message);
        // Stays empty when the case has no answer, so an unexpected answer fails the comparison as
        // well.
        std::vector<Answer> expected;
        if (c.answer) {
            expected.push_back(*c.answer);
        }
        EXPECT_EQ(transport->take_answers(), expected) << c.name;
        EXPECT_TRUE(dispatched.empty()) << c.name;
        // Keeps one failing case from making the following ones fail too.
        dispatched.clear();
    }
}

TEST_F(BridgeRouterTest, LimitsAdmitMessagesUpToThemselves) {
    // 64 levels in all: the message, its arguments and 62 arrays.
    router.handle(R"({"id":1,"cmd":"get_device_id","args":{"a":)" + nested_arrays(62) + "}}");
    // One array more makes 1 + 1 + 63 = 65 levels, the first depth to be refused.
    router.handle(R"({"id":2,"cmd":"get_device_id","args":{"a":)" + nested_arrays(63) + "}}");
    // Exactly the limit is admitted, and the next message, one byte longer, is not.
    router.handle(message_of_size(3, kMaxBridgeMessageBytes));
    router.handle(message_of_size(4, kMaxBridgeMessageBytes + 1));
    EXPECT_EQ(transport->take_answers(),
              (std::vector<Answer>{
                  {1, true, R"("device-1")"},
                  {2, false, R"("bridge message is nested more than 64 levels deep")"},
                  {3, true, R"("device-1")"},
                  {4, false, R"("bridge message is larger than 1 MiB")"},
              }));
    // Only calls 1 and 3 reached the program; the two beyond a limit were answered without it.
    EXPECT_EQ(program_calls.size(), 2u);
}

}  // namespace
}  // namespace korvel::shell
