// CFrame and Vector3 values and property values crossing into scripts.
#include "host_fixture.h"

#include <cmath>

namespace tessaline::testing {
namespace {

// Runs short Lua chunks through the host and compares what they print, or the first line of their
// error, with fixed text. Tests built from rows run one chunk per row and expect one logged line
// from each; the others run a script and then look at the log or at the C++ object. Together they
// cover the value types' arithmetic and argument checks, conversion of properties in both
// directions, and the identity of instances inside Lua. Objects made in C++ at the start of a test
// are shared by its rows, so a change made by one row is seen by the next.
class Bridge : public HostTest {
protected:
    // Each case prints one line or fails with one error line.
    struct Case {
        const char* source;
        std::string expected; // the printed line, or the error's first line
    };

    void check(const Case* begin, const Case* end) {
        for (const Case* c = begin; c != end; ++c) {
            lines.clear();
            std::optional<std::string> error = run(c->source);
            // The host logs an error as a line too, so a failing chunk also leaves one. A chunk
            // that prints and then fails would leave two and end this loop, since a failed ASSERT
            // returns from check.
            ASSERT_EQ(lines.size(), 1u) << c->source;
            std::string got = error ? first_line(*error) : lines[0].text;
            EXPECT_EQ(got, c->expected) << c->source;
        }
    }
};

TEST_F(Bridge, CFrameAndVector3) {
    // One argument to CFrame.new is taken as a Vector3, while two already count as coordinates
    // with the third missing. With no rotation a product just adds: (5, 0, 0) * (1, 2, 3) gives 6,
    // 2, 3.
    const Case cases[] = {
        {"print(CFrame.new())", "0.000000, 0.000000, 0.000000"},
        {"local c = CFrame.new(1, 2, 3) print(c.X, c.Y, c.Z, c.LookVector)", "1\t2\t3\t0, 0, -1"},
        {"print(CFrame.new(Vector3.new(4, 5, 6)).Position)", "4, 5, 6"},
        {"print(CFrame.new(1, 2, 3, 'ignored', {}).Z)", "3"},
        {"print(CFrame.new(1, 2))", "Test:1: missing argument #3 to 'new' (number expected)"},
        {"print(CFrame.new(1))",
         "Test:1: invalid argument #1 to 'new' (Vector3 expected, got number)"},
        {"print(Vector3.new(), Vector3.new(1, 2), Vector3.new(nil, nil, 3))",
         "0, 0, 0\t1, 2, 0\t0, 0, 3"},
        {"print(Vector3.new('a'))",
         "Test:1: invalid argument #1 to 'new' (number expected, got string)"},
        {"local c = CFrame.new(1, 2, 3) local v = Vector3.new(1, 0, 0) "
         "print(c * v == c:PointToWorldSpace(v), c:PointToObjectSpace(c * v))",
         "true\t1, 0, 0"},
        {"local c = CFrame.new(1, 2, 3) print(c:Inverse().Position, (c * c:Inverse()) == "
         "CFrame.new())",
         "-1, -2, -3\ttrue"},
        {"print(CFrame.new(5, 0, 0) * Vector3.new(1, 2, 3))", "6, 2, 3"},
        {"print(CFrame.new() * 'x')",
         "Test:1: invalid argument #2 to '__mul' (CFrame or Vector3 expected, got string)"},
        {"print(CFrame.new(1, 2, 3) == CFrame.new(1, 2, 3), CFrame.new() == CFrame.new(0, 0, 1))",
         "true\tfalse"},
        {"print(CFrame.new() == game, CFrame.new(0/0, 0, 0) == CFrame.new(0/0, 0, 0))",
         "false\tfalse"},
        {"print(CFrame.new(-0, 0, 0) == CFrame.new(0, 0, 0))", "true"},
        {"print(CFrame.new().Rotation)", "Test:1: Rotation is not a valid member of CFrame"},
        {"local c = CFrame.new() print(pcall(function() c.X = 1 end))", "false"},
        {"print(CFrame.Inverse, CFrame.new().Inverse == nil)", "nil\tfalse"},
    };
    // The '__mul' case names whatever the runtime calls the metamethod; match
    // the part this host controls.
    for (const Case& c : cases) {
        lines.clear();
        std::optional<std::string> error = run(c.source);
        ASSERT_EQ(lines.size(), 1u) << c.source;
        std::string got = error ? first_line(*error) : lines[0].text;
        // This loop repeats check because two kinds of row need a looser comparison.
        if (c.expected.find("__mul") != std::string::npos) {
            EXPECT_NE(got.find("(CFrame or Vector3 expected, got string)"), std::string::npos)
                << got;
        } else if (c.expected == "false") {
            // A failed pcall prints false and then its message. The row fixes just the first word,
            // so five characters are compared.
            EXPECT_EQ(got.substr(0, 5), "false") << c.source;
        } else {
            EXPECT_EQ(got, c.expected) << c.source;
        }
    }
}

TEST_F(Bridge, AVectorCannotBeTheLeftOperandOfACFrameProduct) {
    // The operands are not interchangeable: this order is refused with its own message rather than
    // computed.
    std::optional<std::string> error = run("print(Vector3.new(1, 2, 3) * CFrame.new())");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(first_line(*error), "Test:1: CFrame must be the left operand of '*'");
}

TEST_F(Bridge, AxisAngleNormalisesTheAxis) {
    // The axis has length 5. A quarter turn about Y takes (1, 0, 0) to (0, 0, -1), so X and Z + 1
    // should both be near 0; an axis used at its full length would miss that. The tolerance
    // absorbs rounding in the sine and cosine.
    run("local c = CFrame.fromAxisAngle(Vector3.new(0, 5, 0), math.pi / 2) "
        "local v = c * Vector3.new(1, 0, 0) "
        "print(math.abs(v.X) < 1e-6, math.abs(v.Z + 1) < 1e-6)");
    EXPECT_EQ(texts(), std::vector<std::string>{"true\ttrue"});
}

TEST_F(Bridge, PropertyValuesBothWays) {
    auto part = add<Part>(workspace(), "P");
    auto player = create_instance<Player>();
    player->set_name("Plr");
    player->set_parent(workspace().get());
    // Conversion to int drops the fraction towards zero: -2.9 gives -2, where rounding down would
    // give -3. A name written by a script ends at its first zero byte, so 'a\0b' has length 1.
    // That row renames the part and must stay last, because the others find it as workspace.P.
    const Case cases[] = {
        {"local p = workspace.P p.Anchored = true print(p.Anchored)", "true"},
        {"local p = workspace.P p.Transparency = 0.25 print(p.Transparency)", "0.25"},
        {"local p = workspace.P p.Size = Vector3.new(1, 2, 3) print(p.Size)", "1, 2, 3"},
        {"local p = workspace.P p.CFrame = CFrame.new(7, 8, 9) print(p.CFrame, p.Position)",
         "7.000000, 8.000000, 9.000000\t7, 8, 9"},
        {"local u = workspace.Plr u.UserId = 2.9 print(u.UserId)", "2"},
        {"local u = workspace.Plr u.UserId = -2.9 print(u.UserId)", "-2"},
        {"local p = workspace.P p.Name = 'a\\0b' print(#p.Name)", "1"},
    };
    check(std::begin(cases), std::end(cases));
    EXPECT_TRUE(part->anchored());
    EXPECT_EQ(part->name(), "a");
    EXPECT_EQ(player->user_id(), -2);

    // Beyond 2^53 an int reads as the nearest double.
    player->set_user_id((std::int64_t{1} << 53) + 1);
    lines.clear();
    // 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2, and the tie goes to the even
    // one, 2^53.
    run("print(workspace.Plr.UserId == 2^53)");
    EXPECT_EQ(texts(), std::vector<std::string>{"true"});
}

TEST_F(Bridge, ValuesThatHaveNoIntAreRefused) {
    auto player = create_instance<Player>();
    player->set_name("Plr");
    player->set_parent(workspace().get());
    player->set_user_id(5);
    // Not a number, both infinities, one past the largest int64, a value below the smallest, and a
    // string of digits, which is not converted.
    const char* values[] = {"0/0", "math.huge", "-math.huge", "2^63", "-2^64", "'12'"};
    for (const char* v : values) {
        lines.clear();
        std::optional<std::string> error = run(std::string("workspace.Plr.UserId = ") + v);
        ASSERT_TRUE(error.has_value()) << v;
        std::string got = first_line(*error);
        std::string type = v[0] == '\'' ? "string" : "number";
        EXPECT_EQ(got, "Test:1: invalid value for Player.UserId (expected int, got " + type + ")")
            << v;
    }
    // A refused assignment leaves the earlier value in place.
    EXPECT_EQ(player->user_id(), 5);
    // The extremes that do fit are kept exactly.
    run("workspace.Plr.UserId = -2^63 print(workspace.Plr.UserId == -2^63)");
    // -2^63 is the lowest int64 and a power of two, so a double holds it without rounding.
    EXPECT_EQ(player->user_id(), INT64_MIN);
}

TEST_F(Bridge, StringPropertiesWithZeroBytesReachScriptsWhole) {
    auto part = add<Part>(workspace(), "P");
    // The length is given because a std::string built from the bare literal would stop at the zero
    // byte and hold just "x".
    part->set_name(std::string("x\0y", 3));
    run("local p = workspace:GetChildren()[1] print(#p.Name, p.Name == 'x\\0y')");
    EXPECT_EQ(texts(), std::vector<std::string>{"3\ttrue"});
}

TEST_F(Bridge, TheSameInstanceTwiceIsEqualButNotTheSameKey) {
    // The two references are separate userdata for one instance. The == operator sees them as
    // equal, but rawequal and table keys go by the userdata's identity, so t ends up with two
    // entries.
    run(R"(
        local a, b = workspace, game:GetService("Workspace")
        local t = {}
        t[a] = 1
        t[b] = 2
        print(a == b, rawequal(a, b), t[a], t[b], tostring(a))
    )");
    EXPECT_EQ(texts(), std::vector<std::string>{"true\tfalse\t1\t2\tWorkspace"});
}

} // namespace
} // namespace tessaline::testing
