/*
 * Runs small callables through run_on_thread_with_stack and checks the thread they get, the stack
 * it has, and how failures come back. The outer result tells whether the thread could be started;
 * the callable's own result travels through a captured variable, with catching turning exceptions
 * into a failure on the worker's side.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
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
        // A failing ASSERT leaves only this lambda; stack then stays 0 and the size check after
        // the run fails too.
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
    // Far more stack than the address space can hold, so thread creation itself fails.
    auto result = run_on_thread_with_stack(SIZE_MAX / 2, [&] { ran = true; });
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
}

// A builder that throws on the context's thread would end the process with
// abort(); start-up must get a failure it can turn into its exit status.
TEST(StackThreadTest, WhatTheBuilderThrowsBecomesAFailure) {
    struct Case {
        const char* name;
        std::function<Result<int>()> build;
        Result<int> expected;
    };
    const Case cases[] = {
        {"built", [] { return Result<int>(7); }, 7},
        {"failed", [] { return Result<int>(fail("no table")); }, fail("no table")},
        {"threw an exception",
         []() -> Result<int> { throw std::runtime_error("[json.exception.parse_error.101]"); },
         fail("[json.exception.parse_error.101]")},
        {"threw something else", []() -> Result<int> { throw 42; }, fail("unknown exception")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty, so has_value() shows that the lambda really ran.
        std::optional<Result<int>> built;
        auto ran =
            run_on_thread_with_stack(kContextStackSize, [&] { built = catching<int>(c.build); });
        ASSERT_TRUE(ran) << ran.error();
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(*built, c.expected);
    }
}

}  // namespace
}  // namespace korvel::app
