// A script recursing until the state is full: the error report (message and
// traceback of a very deep stack) must come back promptly.
#include "host_fixture.h"

#include <chrono>

namespace tessaline::testing {
namespace {

class Recursion : public HostTest {};

TEST_F(Recursion, DeepRecursionEndsInAPromptError) {
    auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> error = run("local function f() return f() + 1 end f()");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(error.has_value());
    EXPECT_LT(seconds, 5.0);
    EXPECT_LE(vm->memory_used(), ScriptVM::Options{}.memory_limit);
    lines.clear();
    run("print('usable')");
    EXPECT_EQ(texts(), std::vector<std::string>{"usable"});
}

} // namespace
} // namespace tessaline::testing
