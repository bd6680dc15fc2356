#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace korvel {
namespace {

// The download run and open export dialogs each hold a worker while they
// block; the shared runtime must still have a worker for the channel server.
TEST(RuntimeTest, SharedRuntimeRunsFourBlockingTasksAtOnce) {
    constexpr int kBlocking = 4;
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
    };
    auto meet = std::make_shared<Rendezvous>();
    const auto deadline = std::chrono::seconds(60);
    for (int i = 0; i < kBlocking; ++i) {
        shared_runtime().spawn([meet, deadline] {
            std::unique_lock lock(meet->mutex);
            ++meet->arrived;
            meet->changed.notify_all();
            meet->changed.wait_for(lock, deadline, [&] { return meet->arrived == kBlocking; });
        });
    }
    std::unique_lock lock(meet->mutex);
    EXPECT_TRUE(meet->changed.wait_for(lock, deadline, [&] { return meet->arrived == kBlocking; }))
        << meet->arrived << " of " << kBlocking << " tasks ran at the same time";
    EXPECT_EQ(&shared_runtime(), &shared_runtime());
}

}  // namespace
}  // namespace korvel
