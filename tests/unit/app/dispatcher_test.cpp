#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/dispatcher.hpp"
#include "lib/logging.hpp"
#include "lib/runtime.hpp"
#include "support/test_support.hpp"

namespace korvel::app {
namespace {

using nlohmann::json;

class CancellingDialogs final : public DialogService {
  public:
    Result<std::optional<std::string>> save_file(const SaveDialogRequest&) override {
        return std::nullopt;
    }
};

// Only a guard against a hang: a passing run never waits this long.
constexpr auto kGuard = std::chrono::seconds(30);

// Save dialogs the user leaves open: each call waits until the test lets the
// user cancel, and the test can see how many are open meanwhile.
class DialogsLeftOpen final : public DialogService {
  public:
    Result<std::optional<std::string>> save_file(const SaveDialogRequest&) override {
        std::unique_lock lock(mutex_);
        ++open_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return std::nullopt;
    }

    bool wait_until_open(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGuard, [&] { return open_ >= count; });
    }

    int open() {
        std::lock_guard lock(mutex_);
        return open_;
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int open_ = 0;
    bool released_ = false;
};

// Spawned tasks are kept until the test runs them, so it can tell what was
// answered at once from what is answered by a task.
class DispatcherTest : public ::testing::Test {
  protected:
    DispatcherTest() {
        env.spawn = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
        env.spawn_waiting = env.spawn;
        env.log_dir = [this]() -> Result<fs::path> { return logs.path(); };
        env.dialogs = std::make_shared<CancellingDialogs>();
        env.install = [this](EventSinkPtr on) -> Result<void> {
            std::lock_guard lock(mutex);
            events.push_back(on == window ? "install in the calling window" : "install elsewhere");
            return install_outcome;
        };
        env.pause_before_exit = std::chrono::milliseconds(2000);
        env.sleep = [this](std::chrono::milliseconds pause) {
            std::lock_guard lock(mutex);
            events.push_back("sleep " + std::to_string(pause.count()) + " ms");
        };
        env.exit_process = [this](int status) {
            std::lock_guard lock(mutex);
            events.push_back("exit " + std::to_string(status));
        };
    }

    shell::Invocation call(std::string command) {
        return shell::Invocation{std::move(command), json::object(), "main", window,
                                 [this](Result<json> answer) {
                                     std::lock_guard lock(mutex);
                                     answers.push_back(std::move(answer));
                                     answered.notify_all();
                                 }};
    }

    bool wait_for_answers(std::size_t count) {
        std::unique_lock lock(mutex);
        return answered.wait_for(lock, kGuard, [&] { return answers.size() >= count; });
    }

    std::vector<Result<json>> taken_answers() {
        std::lock_guard lock(mutex);
        return answers;
    }

    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::TempDir logs;
    std::shared_ptr<test::RecordingSink> window = std::make_shared<test::RecordingSink>();
    DispatchEnv env;
    std::vector<std::function<void()>> tasks;
    Result<void> install_outcome = fail(
        "Failed to fetch version info: Failed to fetch version "
        "info: Could not connect to server");
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<Result<json>> answers;
    std::vector<std::string> events;  // what the install task did, in order
};

TEST_F(DispatcherTest, OnlyTheExactNamesAreOurs) {
    for (const char* name :
         {"Download_App_And_Install", "download_app_and_install ", " export_logs", "EXPORT_LOGS",
          "export-logs", "get_device_id\n", "getDeviceId", "get_device", "", "plugin:log|log",
          "download_app_and_install\t"}) {
        auto invocation = call(name);
        EXPECT_FALSE(dispatch(env, invocation)) << '"' << name << '"';
    }
    // Not ours means untouched: no answer and no task; the shell answers.
    EXPECT_TRUE(taken_answers().empty());
    EXPECT_TRUE(tasks.empty());
}

// ioreg may hang; the call comes in on the window's thread, which must not.
TEST_F(DispatcherTest, DeviceIdIsAnsweredByATask) {
    test::PathStandIns no_ioreg(false);  // this machine has no ioreg anyway; make sure
    auto invocation = call("get_device_id");
    ASSERT_TRUE(dispatch(env, invocation));
    EXPECT_TRUE(taken_answers().empty());
    ASSERT_EQ(tasks.size(), 1u);
    tasks[0]();
    const auto got = taken_answers();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_FALSE(got[0]);
    EXPECT_TRUE(got[0].error().starts_with("Failed to get device ID: ")) << got[0].error();
}

TEST_F(DispatcherTest, DownloadAndExportRunAsTasksAndAnswerWithTheirFailure) {
    for (const char* name : {"download_app_and_install", "export_logs"}) {
        tasks.clear();
        answers.clear();
        auto invocation = call(name);
        ASSERT_TRUE(dispatch(env, invocation)) << name;
        EXPECT_TRUE(taken_answers().empty()) << name << " answered before its task ran";
        ASSERT_EQ(tasks.size(), 1u) << name;
        tasks.front()();
        const auto got = taken_answers();
        ASSERT_EQ(got.size(), 1u) << name;
        // A failed run and an export without a log file: both fail, with a text.
        ASSERT_FALSE(got[0]) << name;
        EXPECT_FALSE(got[0].error().empty()) << name;
    }
    // A failed run answers with the run's own text and the process goes on.
    EXPECT_EQ(events, std::vector<std::string>{"install in the calling window"});
}

// The page keeps "Complete" on screen for the pause; then the process ends
// with 0, on the run's worker, and the call is never answered.
TEST_F(DispatcherTest, SuccessfulRunPausesThenEndsTheProcessUnanswered) {
    install_outcome = {};
    auto invocation = call("download_app_and_install");
    ASSERT_TRUE(dispatch(env, invocation));
    EXPECT_TRUE(events.empty()) << "ran before its task";
    ASSERT_EQ(tasks.size(), 1u);
    tasks.front()();
    EXPECT_EQ(events, (std::vector<std::string>{"install in the calling window", "sleep 2000 ms",
                                                "exit 0"}));
    EXPECT_TRUE(taken_answers().empty());
}

TEST_F(DispatcherTest, EveryCallGetsATaskOfItsOwn) {
    auto first = call("export_logs");
    auto second = call("export_logs");
    ASSERT_TRUE(dispatch(env, first));
    ASSERT_TRUE(dispatch(env, second));
    EXPECT_EQ(tasks.size(), 2u);
}

// A save dialog stays open as long as the user likes. Wired as the program
// wires it, with a real pool, more open exports than workers must leave the
// workers to the channel server and the download.
TEST_F(DispatcherTest, OpenExportDialogsLeaveTheRuntimeFree) {
    constexpr int kWorkers = 2;
    constexpr int kExports = kWorkers + 2;
    test::write_file(logs.path() / std::string(logging::kLogFileName), "a record\n");
    auto dialogs = std::make_shared<DialogsLeftOpen>();
    env.dialogs = dialogs;
    std::promise<void> ran;  // outlives the pool, which may still run the task at its end
    Runtime runtime(kWorkers);
    // Let the user answer whatever happens below: the pool's end joins its
    // workers, and a worker held by a dialog would never come back.
    struct Release {
        std::shared_ptr<DialogsLeftOpen> dialogs;
        ~Release() { dialogs->release(); }
    } release{dialogs};
    env.spawn = [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); };
    env.spawn_waiting = spawn_thread;

    std::vector<shell::Invocation> calls;
    for (int i = 0; i < kExports; ++i) {
        calls.push_back(call("export_logs"));
        ASSERT_TRUE(dispatch(env, calls.back()));
    }
    ASSERT_TRUE(dialogs->wait_until_open(kExports))
        << "only " << dialogs->open() << " of " << kExports
        << " save dialogs opened: the others wait for a worker";

    runtime.spawn([&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(kGuard), std::future_status::ready)
        << "a plain task found no free worker while the dialogs were open";
    EXPECT_TRUE(taken_answers().empty()) << "an export answered before its dialog";

    dialogs->release();
    ASSERT_TRUE(wait_for_answers(kExports));
    for (const auto& answer : taken_answers()) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, json("export logs"));
    }
}

}  // namespace
}  // namespace korvel::app
