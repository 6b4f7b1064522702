// The compiler and VM agree with a plain tree-walking evaluator on generated programs of
// arithmetic, comparisons, logic and if-expressions over constants and locals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace {

using tessaline::luau::test::Host;

constexpr int kLocals = 4;     // locals a..d the expressions read
constexpr int kMaxDepth = 5;   // expression nesting
constexpr int kPrograms = 400; // programs per seed

struct Value {
    bool is_bool;
    double n;
    bool b;
};

struct Node {
    enum Kind { Const, Local, Arith, Neg, Compare, Not, And, Or, If } kind;
    double value = 0;
    int local = 0;
    int op = 0; // Arith: + - * / // % ^ ; Compare: < <= > >= == ~=
    std::unique_ptr<Node> a, b, c;
};

const char* const kArith[] = {"+", "-", "*", "/", "//", "%", "^"};
const char* const kCompare[] = {"<", "<=", ">", ">=", "==", "~="};

struct Gen {
    std::mt19937 rng;
    int pick(int n) { return int(rng() % unsigned(n)); }

    std::unique_ptr<Node> number(int depth) {
        auto n = std::make_unique<Node>();
        int choice = depth >= kMaxDepth ? pick(2) : pick(6);
        switch (choice) {
        case 0: {
            static const double kConsts[] = {0, 1, 2, 3, -1, 0.5, 7, 10, 1e300, -0.25};
            n->kind = Node::Const;
            n->value = kConsts[pick(10)];
            break;
        }
        case 1:
            n->kind = Node::Local;
            n->local = pick(kLocals);
            break;
        case 2:
        case 3:
            n->kind = Node::Arith;
            n->op = pick(7);
            n->a = number(depth + 1);
            n->b = number(depth + 1);
            break;
        case 4:
            n->kind = Node::Neg;
            n->a = number(depth + 1);
            break;
        default:
            n->kind = Node::If;
            n->a = boolean(depth + 1);
            n->b = number(depth + 1);
            n->c = number(depth + 1);
            break;
        }
        return n;
    }

    std::unique_ptr<Node> boolean(int depth) {
        auto n = std::make_unique<Node>();
        int choice = depth >= kMaxDepth ? 0 : pick(4);
        switch (choice) {
        case 0:
            n->kind = Node::Compare;
            n->op = pick(6);
            n->a = number(depth + 1);
            n->b = number(depth + 1);
            break;
        case 1:
            n->kind = Node::Not;
            n->a = boolean(depth + 1);
            break;
        default:
            n->kind = choice == 2 ? Node::And : Node::Or;
            n->a = boolean(depth + 1);
            n->b = boolean(depth + 1);
            break;
        }
        return n;
    }
};

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string source(const Node& n) {
    switch (n.kind) {
    case Node::Const:
        return n.value < 0 ? "(" + number_text(n.value) + ")" : number_text(n.value);
    case Node::Local:
        return std::string(1, char('a' + n.local));
    case Node::Arith:
        return "(" + source(*n.a) + " " + kArith[n.op] + " " + source(*n.b) + ")";
    case Node::Neg:
        return "(-" + source(*n.a) + ")";
    case Node::Compare:
        return "(" + source(*n.a) + " " + kCompare[n.op] + " " + source(*n.b) + ")";
    case Node::Not:
        return "(not " + source(*n.a) + ")";
    case Node::And:
        return "(" + source(*n.a) + " and " + source(*n.b) + ")";
    case Node::Or:
        return "(" + source(*n.a) + " or " + source(*n.b) + ")";
    case Node::If:
        return "(if " + source(*n.a) + " then " + source(*n.b) + " else " + source(*n.c) + ")";
    }
    return "";
}

double arith(int op, double x, double y) {
    switch (op) {
    case 0:
        return x + y;
    case 1:
        return x - y;
    case 2:
        return x * y;
    case 3:
        return x / y;
    case 4:
        return std::floor(x / y);
    case 5:
        return x - std::floor(x / y) * y;
    default:
        return std::pow(x, y);
    }
}

Value eval(const Node& n, const double* locals) {
    switch (n.kind) {
    case Node::Const:
        return {false, n.value, false};
    case Node::Local:
        return {false, locals[n.local], false};
    case Node::Arith:
        return {false, arith(n.op, eval(*n.a, locals).n, eval(*n.b, locals).n), false};
    case Node::Neg:
        return {false, -eval(*n.a, locals).n, false};
    case Node::Compare: {
        double x = eval(*n.a, locals).n, y = eval(*n.b, locals).n;
        bool r = n.op == 0   ? x < y
                 : n.op == 1 ? x <= y
                 : n.op == 2 ? x > y
                 : n.op == 3 ? x >= y
                 : n.op == 4 ? x == y
                             : x != y;
        return {true, 0, r};
    }
    case Node::Not:
        return {true, 0, !eval(*n.a, locals).b};
    case Node::And: {
        Value l = eval(*n.a, locals);
        return l.b ? eval(*n.b, locals) : l;
    }
    case Node::Or: {
        Value l = eval(*n.a, locals);
        return l.b ? l : eval(*n.b, locals);
    }
    case Node::If:
        return eval(*n.a, locals).b ? eval(*n.b, locals) : eval(*n.c, locals);
    }
    return {};
}

bool same_number(double x, double y) {
    if (std::isnan(x) && std::isnan(y)) return true;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// A seed for the generator and the compiler's optimisation level (0: no folding).
class Agreement : public ::testing::TestWithParam<std::tuple<unsigned, int>> {};

TEST_P(Agreement, CompiledProgramsMatchTheEvaluator) {
    Gen gen{std::mt19937(std::get<0>(GetParam()))};
    lua_CompileOptions options = {};
    options.optimizationLevel = std::get<1>(GetParam());
    options.debugLevel = 1;
    Host host;
    const double locals[kLocals] = {3, -2, 0.5, 0};
    for (int i = 0; i < kPrograms; ++i) {
        bool boolean = gen.pick(3) == 0;
        std::unique_ptr<Node> expr = boolean ? gen.boolean(0) : gen.number(0);
        std::string src = "local a, b, c, d = 3, -2, 0.5, 0 return " + source(*expr);
        Value want = eval(*expr, locals);

        std::string error;
        lua_State* T = host.load(src, &error, "=test", &options);
        ASSERT_NE(T, nullptr) << error << "\n" << src;
        ASSERT_EQ(lua_resume(T, host.L, 0), LUA_OK) << lua_tostring(T, -1) << "\n" << src;
        ASSERT_EQ(lua_gettop(T), 1) << src;
        if (want.is_bool) {
            ASSERT_EQ(lua_type(T, 1), LUA_TBOOLEAN) << src;
            EXPECT_EQ(lua_toboolean(T, 1) != 0, want.b) << src;
        } else {
            ASSERT_EQ(lua_type(T, 1), LUA_TNUMBER) << src;
            double got = lua_tonumber(T, 1);
            EXPECT_TRUE(same_number(got, want.n)) << src << "\n got " << got << " want " << want.n;
        }
        lua_settop(host.L, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Agreement,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u),
                                            ::testing::Values(0, 1)));

} // namespace
