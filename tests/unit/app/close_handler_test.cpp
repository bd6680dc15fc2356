/*
 * Checks the order in which the close handler emits its event, pauses and exits. Recorder replaces
 * the real sleep and exit and writes each as a text step, so the test process lives on and the
 * order can be compared. The event goes to a RecordingSink, which one test tells to refuse it.
 */
#include <gtest/gtest.h>

#include "app/close_handler.hpp"
#include "support/test_support.hpp"

namespace korvel::app {
namespace {

using shell::WindowEvent;
using shell::WindowEventKind;

// Records what the handler does, in order, instead of sleeping and exiting.
struct Recorder {
    std::vector<std::string> steps;
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();

    CloseHandlerEnv env() {
        return CloseHandlerEnv{
            [this](std::chrono::milliseconds pause) {
                // The number of events at the time of the pause shows whether the emit came first:
                // "emitted 1" if so, else "emitted 0".
                steps.push_back("emitted " + std::to_string(sink->events().size()) + ", sleep " +
                                std::to_string(pause.count()));
            },
            [this](int status) { steps.push_back("exit " + std::to_string(status)); }};
    }
};

TEST(CloseHandlerTest, ACloseRequestEmitsPausesAndEndsTheProcess) {
    Recorder recorder;
    make_close_handler(recorder.sink,
                       recorder.env())(WindowEvent{WindowEventKind::close_requested});
    ASSERT_EQ(recorder.sink->events().size(), 1u);
    EXPECT_EQ(recorder.sink->events()[0].name, "app-closing");
    EXPECT_EQ(recorder.sink->events()[0].payload, "\"Application is closing...\"");
    // Emit first, then 800 ms, then exit 0.
    EXPECT_EQ(recorder.steps, (std::vector<std::string>{"emitted 1, sleep 800", "exit 0"}));
}

TEST(CloseHandlerTest, AFailedEmitDoesNotStopTheClose) {
    Recorder recorder;
    recorder.sink->fail_with("window is gone");
    make_close_handler(recorder.sink,
                       recorder.env())(WindowEvent{WindowEventKind::close_requested});
    EXPECT_EQ(recorder.steps.back(), "exit 0");
    // Two steps: the pause is still there before the exit, although the sink refused the event.
    EXPECT_EQ(recorder.steps.size(), 2u);
}

}  // namespace
}  // namespace korvel::app
