// Log records on their way to the page: one task drains them, a full queue
// counts what it cannot hold, and nothing is lost without being counted.

#include "app/record_forwarder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace korvel {
namespace {

// The formatted line carries a "[line] " prefix that the plain message lacks, so a test can tell
// which of the two texts reached the page: record(0) must arrive as "[line] record 0".
logging::Record record(int n) {
    const std::string message = "record " + std::to_string(n);
    return {logging::Level::info, std::string(logging::kLibTarget), message, "[line] " + message};
}

std::string message_of(const std::string& payload) {
    return nlohmann::json::parse(payload).at("message").get<std::string>();
}

// Tasks are kept until the test runs them.
struct HeldTasks {
    std::vector<std::function<void()>> tasks;
    app::RecordForwarder::Spawn spawn() {
        // The returned function keeps a pointer to this object, so HeldTasks must outlive the
        // forwarder it is given to; declared first in the test, it is destroyed last.
        return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    }
    void run_all() {
        while (!tasks.empty()) {
            // The task leaves the vector before it runs, because a task may spawn another, and
            // that push_back could move the elements under a running one.
            auto task = std::move(tasks.front());
            tasks.erase(tasks.begin());
            task();
        }
    }
};

struct Case {
    const char* name;
    std::size_t capacity;
    int written;
    // Each entry only has to occur within the payload's message, so the missed line is given by
    // its count and wording, singular for 1 and plural for 8.
    std::vector<std::string> shown;  // record messages, then the missed line if any
};

TEST(RecordForwarderTest, OneTaskDrainsAndAFullQueueCounts) {
    const std::vector<Case> cases = {
        {"fewer than the queue holds",
         4,
         3,
         {"[line] record 0", "[line] record 1", "[line] record 2"}},
        {"exactly a full queue", 2, 2, {"[line] record 0", "[line] record 1"}},
        {"one more than it holds",
         2,
         3,
         {"[line] record 0", "[line] record 1", "1 log record was"}},
        {"a burst", 2, 10, {"[line] record 0", "[line] record 1", "8 log records were"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = std::make_shared<test::RecordingSink>();
        HeldTasks held;
        auto forwarder = std::make_shared<app::RecordForwarder>(page, held.spawn(), c.capacity);
        // Nothing drains while this loop runs, so the queue really fills: the burst writes 10 into
        // 2 places and leaves 8 to be counted.
        for (int i = 0; i < c.written; ++i) {
            forwarder->forward(record(i));
        }
        // One task for the lot, not one per record.
        EXPECT_EQ(held.tasks.size(), 1u);
        held.run_all();
        const auto payloads = page->payloads(logging::kRecordEvent);
        // Must stop the test on a mismatch, since c.shown[i] below is indexed by the payload
        // count.
        ASSERT_EQ(payloads.size(), c.shown.size());
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_TRUE(message_of(payloads[i]).find(c.shown[i]) != std::string::npos)
                << message_of(payloads[i]);
        }
        // Drained: the next record starts a task again and gets through.
        forwarder->forward(record(99));
        EXPECT_EQ(held.tasks.size(), 1u);
        held.run_all();
        EXPECT_EQ(message_of(page->payloads(logging::kRecordEvent).back()), "[line] record 99");
    }
}

TEST(RecordForwarderTest, ManyWritersLoseNothingUncounted) {
    auto page = std::make_shared<test::RecordingSink>();
    boost::asio::thread_pool pool(2);
    auto forwarder = std::make_shared<app::RecordForwarder>(
        page, [&pool](std::function<void()> task) { boost::asio::post(pool, std::move(task)); }, 8);
    constexpr int kWriters = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                forwarder->forward(record(w * kEach + i));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // The writers are joined first, so no new record can arrive; the pool's join then waits for
    // the draining to finish before the payloads are read.
    pool.join();

    std::size_t shown = 0;
    std::size_t missed = 0;
    for (const auto& payload : page->payloads(logging::kRecordEvent)) {
        const std::string message = message_of(payload);
        if (message.starts_with("[line] record ")) {
            ++shown;
        } else {
            // Skips the last "]" and the space after it, and stoul reads the digits up to the next
            // space: "8 log records were" adds 8.
            missed += std::stoul(message.substr(message.rfind(']') + 2));
        }
    }
    EXPECT_EQ(shown + missed, std::size_t{kWriters * kEach});
}

}  // namespace
}  // namespace korvel
