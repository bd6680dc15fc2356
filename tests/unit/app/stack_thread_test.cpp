#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <thread>

#include "app/stack_thread.hpp"

namespace korvel::app {
namespace {

TEST(StackThreadTest, WorkRunsOnItsOwnThreadWithTheRequestedStack) {
    std::thread::id worker;
    std::size_t stack = 0;
    auto ran = run_on_thread_with_stack(kContextStackSize, [&] {
        worker = std::this_thread::get_id();
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
}

TEST(StackThreadTest, AThreadThatCannotBeCreatedRunsNothing) {
    bool ran = false;
    auto result = run_on_thread_with_stack(SIZE_MAX / 2, [&] { ran = true; });
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvel::app
