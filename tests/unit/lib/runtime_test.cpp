#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace korvel {
namespace {

// Tasks are spawned from any thread (the page's calls, log forwarding, the
// server's connections): every one runs once, on a worker, and join() sees
// everything they wrote.
TEST(RuntimeTest, TasksSpawnedFromManyThreadsAllRunOnWorkersBeforeJoinReturns) {
    constexpr int kSpawners = 4;
    constexpr int kTasksEach = 100;
    Runtime runtime(2);
    std::vector<int> ran(kSpawners * kTasksEach, 0);
    std::mutex mutex;
    std::set<std::thread::id> workers;

    std::vector<std::thread> spawners;
    for (int s = 0; s < kSpawners; ++s) {
        spawners.emplace_back([&, s] {
            for (int t = 0; t < kTasksEach; ++t) {
                runtime.spawn([&, index = s * kTasksEach + t] {
                    ++ran[index];  // each slot has one writer; join() must publish it
                    std::lock_guard lock(mutex);
                    workers.insert(std::this_thread::get_id());
                });
            }
        });
    }
    for (auto& spawner : spawners) spawner.join();
    runtime.join();

    for (int index = 0; index < kSpawners * kTasksEach; ++index) EXPECT_EQ(ran[index], 1) << index;
    EXPECT_FALSE(workers.contains(std::this_thread::get_id()));
    for (const auto& spawner : spawners) EXPECT_FALSE(workers.contains(spawner.get_id()));
}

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
