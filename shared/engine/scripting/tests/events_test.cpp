// Connecting script functions to instance events, and remote events.
#include "host_fixture.h"

#include <cmath>

namespace tessaline::testing {
namespace {

// Connects script functions to instance events, fires them from scripts or from C++, and checks
// the lines they log. A handler starts inside the call that fires its event, so the order of the
// lines shows the order of the calls; work after a yield appears only once the host is stepped.
// Events supplies a part named P under the workspace. Remote extends it with a RemoteEvent named R
// whose hooks record what scripts send, so the outgoing side can be checked without a network.
class Events : public HostTest {
protected:
    // The base SetUp has to come first, since it creates the place that workspace() reads.
    void SetUp() override {
        HostTest::SetUp();
        part = add<Part>(workspace(), "P");
    }
    // Held here so that a test can still reach the part after renaming it, when workspace.P no
    // longer finds it.
    std::shared_ptr<Part> part;
};

TEST_F(Events, HandlersRunAtOnceInsideTheFiringCall) {
    // Each handler's line must come before the "after" line that follows the statement firing it.
    // ChildAdded fires with the parent already set, which is why the comparison inside that
    // handler prints true.
    run(R"(
        local p = workspace.P
        p.Changed:Connect(function(name) print("changed", name) end)
        workspace.ChildAdded:Connect(function(child) print("added", child, child.Parent == workspace) end)
        workspace.ChildRemoved:Connect(function(child) print("removed", child) end)
        p.Name = "Q"
        print("after assignment")
        local made = Instance.new("Part", workspace)
        print("after new")
        made.Parent = nil
    )");
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"changed\tName", "after assignment", "added\tPart\ttrue",
                                        "after new", "removed\tPart"}));
    // The editor's own setters reach the handlers too.
    lines.clear();
    part->set_anchored(true);
    EXPECT_EQ(texts(), std::vector<std::string>{"changed\tAnchored"});
}

TEST_F(Events, DestroyingRunsFirstWithNoArgumentsBeforeTheChildren) {
    auto child = add<Folder>(part, "Child");
    // select("#", ...) counts the arguments, 0 here. The child count of 1 shows that the children
    // are still attached when the parent's handler runs.
    run(R"(
        local p = workspace.P
        p.Destroying:Connect(function(...)
            print("destroying part", select("#", ...), #p:GetChildren())
        end)
        p.Child.Destroying:Connect(function() print("destroying child") end)
        p:Destroy()
        print("destroyed")
    )");
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"destroying part\t0\t1", "destroying child", "destroyed"}));
}

TEST_F(Events, YieldingAndFailingHandlersDoNotStopTheFiring) {
    run(R"(
        local p = workspace.P
        p.Changed:Connect(function() print("first") task.wait() print("first resumed") end)
        p.Changed:Connect(function() error("second fails") end)
        p.Changed:Connect(function() print("third") end)
    )");
    // Fired from C++, so all three handlers have been started when this returns: the first is
    // waiting, the second has failed and the third has finished.
    part->set_name("X");
    // ASSERT rather than EXPECT, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[1].level, LogLevel::ERROR);
    EXPECT_NE(first_line(lines[1].text).find("second fails"), std::string::npos);
    EXPECT_EQ(lines[2].text, "third");
    lines.clear();
    // The failing connection stays.
    part->set_name("Y");
    // The same three lines again: the first handler's earlier run is still waiting, and that does
    // not hold up a new one.
    EXPECT_EQ(lines.size(), 3u);
    lines.clear();
    // Each firing started its own thread for the first handler, so two are waiting and one update
    // resumes both.
    step(1);
    EXPECT_EQ(texts(), (std::vector<std::string>{"first resumed", "first resumed"}));
}

TEST_F(Events, DisconnectAndConnected) {
    run(R"(
        local p = workspace.P
        local c = p.Changed:Connect(function(n) print("handler", n) end)
        print(c.Connected)
        p.Name = "A"
        c:Disconnect()
        print(c.Connected)
        c:Disconnect()
        p.Name = "B"
        print(pcall(function() return c.Other end))
        print(pcall(function() return p.Changed.Wait end))
    )");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, "true");
    EXPECT_EQ(lines[1].text, "handler\tName");
    EXPECT_EQ(lines[2].text, "false");
    EXPECT_EQ(lines[3].text, "false\tTest:10: Other is not a valid member of Connection");
    EXPECT_EQ(lines[4].text, "false\tTest:11: Wait is not a valid member of Signal");
    // Looks at the signal itself: Connected turning false shows just that the host's table entry
    // is gone.
    EXPECT_EQ(part->Changed.size(), 0u);
}

TEST_F(Events, DisconnectingDuringAFiringChangesOnlyLaterFirings) {
    // The flag lets the first handler disconnect and connect once only; without it each later
    // firing would attach one more "late" handler.
    run(R"(
        local p = workspace.P
        local second
        local once = false
        p.Changed:Connect(function()
            print("first")
            if not once then
                once = true
                second:Disconnect()
                -- Takes a registry slot right after the release; the second
                -- handler must still find its own function.
                p.Changed:Connect(function() print("late") end)
            end
        end)
        second = p.Changed:Connect(function() print("second") end)
        p.Changed:Connect(function() print("third") end)
    )");
    part->set_name("X");
    // The firing walks the handler list as it stood at the start, so "second" still runs although
    // it was disconnected, and "late" has to wait.
    EXPECT_EQ(texts(), (std::vector<std::string>{"first", "second", "third"}));
    lines.clear();
    // The second firing uses the changed list: "second" is gone and "late" comes at the end, in
    // order of connection.
    part->set_name("Y");
    EXPECT_EQ(texts(), (std::vector<std::string>{"first", "third", "late"}));
}

TEST_F(Events, SignalsOfFreedAndDestroyedInstances) {
    // Once f is nil the script holds just the signal, which does not keep the folder alive, so
    // collection frees it. Connect then finds no instance to lock.
    run(R"(
        local f = Instance.new("Folder")
        local signal = f.Changed
        f = nil
        collectgarbage()
        collectgarbage()
        signal:Connect(print)
    )");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(first_line(lines.back().text),
              "Test:7: cannot connect to a signal of a destroyed instance");

    lines.clear();
    // Here the script still holds f. Destroying an instance does not free it, so connecting works
    // and the rename reaches the handler.
    run(R"(
        local f = Instance.new("Folder")
        f:Destroy()
        f.Changed:Connect(function(n) print("still fires", n) end)
        f.Name = "Renamed"
    )");
    EXPECT_EQ(texts(), std::vector<std::string>{"still fires\tName"});
}

TEST_F(Events, ConnectArgumentErrors) {
    struct Case {
        const char* source;
        // Matched anywhere in the first line, so the position and argument number in front of it
        // are not fixed by the test.
        const char* fragment;
    };
    // The rows reach three separate checks: the type of the function argument, the Signal tag and
    // the Connection tag. The last two use a dot call to pass another value as self.
    const Case cases[] = {
        {"workspace.Changed:Connect(5)", "(function expected, got number)"},
        {"workspace.Changed.Connect(workspace, print)", "(Signal expected, got Instance)"},
        {"local c = workspace.Changed:Connect(print) c.Disconnect(workspace)",
         "(Connection expected, got Instance)"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> error = run(c.source);
        ASSERT_TRUE(error.has_value()) << c.source;
        EXPECT_NE(first_line(*error).find(c.fragment), std::string::npos) << *error;
    }
}

TEST_F(Events, NestedResumptionsEndWithAScriptError) {
    // The handler assigns the property it listens to, so each firing nests inside the previous
    // one. depth is a global on purpose of reach: the handler runs with the script's globals, and
    // the script can read the count afterwards.
    run(R"(
        local p = workspace.P
        depth = 0
        p.Changed:Connect(function()
            depth += 1
            p.Name = "n" .. depth
        end)
        p.Name = "start"
        print("chain ended at", depth)
        local spawned = 0
        local function again()
            spawned += 1
            task.spawn(again)
        end
        task.spawn(again)
        print("spawn chain ended at", spawned)
    )");
    // Errors and prints are mixed in the log, so they are separated by level before being counted.
    std::vector<LogLine> errors, infos;
    for (const LogLine& l : lines) (l.level == LogLevel::ERROR ? errors : infos).push_back(l);
    // One error per chain: the innermost level fails and is logged, the error does not travel
    // outwards, and the outer levels finish. That is why the script goes on to print both counts.
    ASSERT_EQ(errors.size(), 2u);
    // Native nesting is counted across the handlers' resumptions too: the
    // handler chain meets Luau's C-call limit in its assignment, the spawn
    // chain the host's bound on nested resumptions.
    EXPECT_EQ(first_line(errors[0].text), "Test:6: C stack overflow");
    EXPECT_EQ(errors[1].text, "too many nested resumptions (max 100)");
    ASSERT_EQ(infos.size(), 2u);
    // The script's own resumption is the first level.
    EXPECT_EQ(infos[0].text, "chain ended at\t99");
    EXPECT_EQ(infos[1].text, "spawn chain ended at\t99");
    // Neither chain may leave a thread behind once it has unwound.
    EXPECT_EQ(vm->thread_count(), 0u);
}

TEST_F(Events, TouchSignalsOnlyOnParts) {
    auto other = add<Part>(workspace(), "Other");
    run(R"(
        workspace.P.Touched:Connect(function(o) print("touched", o) end)
        workspace.P.TouchEnded:Connect(function(o) print("ended", o) end)
    )");
    // The signals are fired by hand, so no simulation step is needed and the test sets the order
    // of the two lines.
    part->Touched.fire(other);
    part->TouchEnded.fire(other);
    EXPECT_EQ(texts(), (std::vector<std::string>{"touched\tOther", "ended\tOther"}));
}

// Adds a RemoteEvent to the workspace and records what passes through its hooks. FireServer,
// FireClient and FireAllClients all end up in sent; the two client calls also record a player.
class Remote : public Events {
protected:
    void SetUp() override {
        Events::SetUp();
        remote = add<RemoteEvent>(workspace(), "R");
        // The hooks capture the fixture, so the event must not be fired through them after the
        // fixture is gone.
        remote->server_hook = [this](const RemoteMessage& m) { sent.push_back(m); };
        remote->client_hook = [this](const std::shared_ptr<Instance>& player,
                                     const RemoteMessage& m) {
            client_players.push_back(player);
            sent.push_back(m);
        };
    }
    std::shared_ptr<RemoteEvent> remote;
    std::vector<RemoteMessage> sent;
    // Gets one entry per client call; FireAllClients leaves a null one, as it names no player.
    std::vector<std::shared_ptr<Instance>> client_players;
};

TEST_F(Remote, ArgumentsBecomePropertyValues) {
    // The values include the borders of the conversion: a leading nil, whole and fractional
    // numbers, a negative zero, and a string of 65536 bytes, the longest accepted.
    EXPECT_EQ(run("workspace.R:FireServer(nil, true, 3, 3.5, 2^60, -0, Vector3.new(1, 2, 3), "
                  "CFrame.new(4, 5, 6), string.rep('s', 65536))"),
              std::nullopt);
    ASSERT_EQ(sent.size(), 1u);
    const RemoteMessage& m = sent[0];
    // The nil in front counts as an argument, so nine values arrive.
    ASSERT_EQ(m.size(), 9u);
    EXPECT_EQ(m[0], PropertyValue());
    EXPECT_EQ(m[1], PropertyValue(true));
    EXPECT_EQ(m[2], PropertyValue(std::int64_t{3}));
    EXPECT_EQ(m[3], PropertyValue(3.5));
    // Whole, yet sent as a double, unlike 3 above, which became an int64. The comparison covers
    // the held type as well as the number.
    EXPECT_EQ(m[4], PropertyValue(std::ldexp(1.0, 60)));
    // Becoming an integer costs negative zero its sign.
    EXPECT_EQ(m[5], PropertyValue(std::int64_t{0}));
    EXPECT_EQ(m[6], PropertyValue(Vec3{1, 2, 3}));
    EXPECT_EQ(std::get<CFrame>(m[7]).position, (Vec3{4, 5, 6}));
    EXPECT_EQ(std::get<std::string>(m[8]).size(), 65536u);

    EXPECT_EQ(run("workspace.R:FireServer(0/0, math.huge)"), std::nullopt);
    ASSERT_EQ(sent.size(), 2u);
    // NaN is not equal to itself, so it cannot be compared with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(std::get<double>(sent[1][0])));
    EXPECT_EQ(sent[1][1], PropertyValue(HUGE_VAL));
}

TEST_F(Remote, LimitsAndErrors) {
    struct Case {
        const char* source;
        const char* error; // nullptr: succeeds
    };
    // Both sides of each limit are tried: 16 arguments pass and 17 fail, and a string of 65537
    // bytes is one too long. The player given to FireClient does not count towards the 16.
    const Case cases[] = {
        {"workspace.R:FireServer(spread(16))", nullptr},
        {"workspace.R:FireServer(spread(17))",
         "Test:1: too many arguments for a RemoteEvent (max 16)"},
        {"workspace.R:FireClient(workspace, spread(16))", nullptr},
        {"workspace.R:FireClient(workspace, spread(17))",
         "Test:1: too many arguments for a RemoteEvent (max 16)"},
        {"workspace.R:FireAllClients(string.rep('s', 65537))",
         "Test:1: string argument too long for a RemoteEvent (max 64 KB)"},
        {"workspace.R:FireServer({})", "Test:1: cannot send a table through a RemoteEvent"},
        {"workspace.R:FireServer(print)", "Test:1: cannot send a function through a RemoteEvent"},
        {"workspace.R:FireServer(workspace)",
         "Test:1: cannot send a Instance through a RemoteEvent"},
        {"workspace.R:FireServer(workspace.Changed)",
         "Test:1: cannot send a Signal through a RemoteEvent"},
        {"workspace.R.FireServer(workspace.P)", "Test:1: Workspace.P is not a RemoteEvent"},
        {"workspace.R:FireClient(1)",
         "Test:1: invalid argument #2 to 'FireClient' (Instance expected, got number)"},
    };
    const std::string spread = "local function spread(n, ...) "
                               "if n == 0 then return ... end return spread(n - 1, 1, ...) end ";
    for (const Case& c : cases) {
        // Emptied for each row, so the size checks below speak of this row alone.
        sent.clear();
        std::optional<std::string> error = run(spread + c.source);
        if (!c.error) {
            EXPECT_EQ(error, std::nullopt) << c.source;
            EXPECT_EQ(sent.size(), 1u) << c.source;
        } else {
            ASSERT_TRUE(error.has_value()) << c.source;
            EXPECT_EQ(first_line(*error), c.error);
            // A refused call must not reach the hook, not even with part of its arguments.
            EXPECT_TRUE(sent.empty()) << c.source;
        }
    }
    sent.clear();
    // The successful FireClient rows above have already recorded players.
    client_players.clear();
    run("workspace.R:FireClient(workspace.P, 'hi') workspace.R:FireAllClients('all')");
    ASSERT_EQ(client_players.size(), 2u);
    EXPECT_EQ(client_players[0], part);
    EXPECT_EQ(client_players[1], nullptr);
}

TEST_F(Events, RemoteEventsDoNothingInATestRun) {
    // This test uses the plain Events fixture, so no hooks are set on the event. The calls then
    // succeed without an error and do not loop back to the handlers connected in the same script.
    add<RemoteEvent>(workspace(), "R");
    EXPECT_EQ(run(R"(
        local r = workspace.R
        r.OnServerEvent:Connect(function() print("server") end)
        r.OnClientEvent:Connect(function() print("client") end)
        r:FireServer(1)
        r:FireClient(workspace, 2)
        r:FireAllClients(3)
        print("fired")
    )"),
              std::nullopt);
    EXPECT_EQ(texts(), std::vector<std::string>{"fired"});
}

TEST_F(Remote, RemoteSignalsDeliverTheirArguments) {
    // The server handler receives the sending player before the message; the client handler
    // receives the message alone.
    run(R"(
        workspace.R.OnServerEvent:Connect(function(player, ...) print("server", player, ...) end)
        workspace.R.OnClientEvent:Connect(function(...) print("client", ...) end)
    )");
    remote->OnServerEvent.fire(part, RemoteMessage{std::int64_t{1}, std::string("two")});
    // A null player arrives as nil in first place, so with an empty message the handler still gets
    // one argument.
    remote->OnServerEvent.fire(nullptr, RemoteMessage{});
    remote->OnClientEvent.fire(RemoteMessage{Vec3{1, 2, 3}, true});
    EXPECT_EQ(texts(), (std::vector<std::string>{"server\tP\t1\ttwo", "server\tnil",
                                                 "client\t1, 2, 3\ttrue"}));
}

} // namespace
} // namespace tessaline::testing
