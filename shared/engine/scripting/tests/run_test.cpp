// Starting a place's scripts, print and warn, and how errors are reported.
#include "host_fixture.h"

namespace tessaline::testing {
namespace {

// The tests feed short script sources to the fixture's VM and compare what comes back: the count
// of scripts run, the returned error, and the log lines with their level and text. Scripts are
// either put into the place tree and started together, or passed as plain source under a chunk
// name. The captured lines pile up within a test, so a test clears them before a second phase. The
// one test outside the fixture builds its own VM without a sink, to see where output goes then.
class Run : public HostTest {};

TEST_F(Run, ScriptsRunInPreOrderAndOnlyEnabledScriptsOfTheKind) {
    auto ws = workspace();
    auto folder = add<Folder>(ws, "F");
    add_script(folder, "A", "print('A')");
    auto a2 = add_script(folder->find_first_child("A"), "A2", "print('A2 under A')");
    add_script(folder, "B", "print('B')");
    add<LocalScript>(folder, "Local")->set_source("print('local')");
    add<ModuleScript>(folder, "Module")->set_source("print('module')");
    auto off = add_script(ws, "Off", "print('off')");
    off->set_enabled(false);
    add_script(place, "Top", "print('top', script.Name, script:GetFullName())");
    // The four are A, A2, B and Top. A2 comes before B because a script's children run before its
    // next sibling, and Top comes last because it was added to the place after Workspace.
    EXPECT_EQ(vm->run_all_scripts(*place), 4);
    EXPECT_EQ(texts(), (std::vector<std::string>{"A", "A2 under A", "B", "top\tTop\tTop"}));

    // Any other kind runs LocalScripts only.
    lines.clear();
    // The place is kept and only the VM changes, so the same tree now yields a different set.
    start(ScriptVM::Options{}, 1);
    EXPECT_EQ(vm->run_all_scripts(*place), 1);
    EXPECT_EQ(texts(), std::vector<std::string>{"local"});
}

TEST_F(Run, EarlierScriptsChangeWhatRunsLater) {
    auto ws = workspace();
    add_script(ws, "First", R"lua(
        workspace.Disabled.Enabled = false
        workspace.Destroyed:Destroy()
        local s = Instance.new("Script", workspace)
        s.Source = "print('created')"
        print("first")
    )lua");
    add_script(ws, "Disabled", "print('disabled')");
    add_script(ws, "Destroyed", "print('destroyed but enabled', script.Parent)");
    // The set of scripts is fixed before First runs, so the script it creates is not started.
    // Enabled is read when a script's turn comes, which drops Disabled, while Destroyed still runs
    // with a nil Parent. That leaves two.
    EXPECT_EQ(vm->run_all_scripts(*place), 2);
    EXPECT_EQ(texts(), (std::vector<std::string>{"first", "destroyed but enabled\tnil"}));
}

TEST_F(Run, ErrorsAreReportedAndTheNextScriptRuns) {
    auto ws = workspace();
    add_script(ws, "Bad", "print('no')\nlocal x = = 1");
    add_script(ws, "Boom", "local function f()\n  error('boom')\nend\nf()");
    add_script(ws, "Table", "error({})");
    add_script(ws, "Number", "error(42)");
    add_script(ws, "Nil", "error()");
    add_script(ws, "After", "print('after')");
    add_script(ws, "Later", "task.wait()\nlocal t = nil\nprint(t.x)");
    // The count covers scripts that fail, even Bad, which does not load. Only six lines follow
    // from the seven scripts, since Later is still waiting and has printed nothing.
    EXPECT_EQ(vm->run_all_scripts(*place), 7);
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i].level, LogLevel::ERROR) << lines[i];
    // A script that does not load reports the front end's message alone.
    EXPECT_EQ(lines[0].text.rfind("Workspace.Bad:2: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].text.find('\n'), std::string::npos) << lines[0];
    // Runtime errors carry a newline and the traceback.
    EXPECT_EQ(first_line(lines[1].text), "Workspace.Boom:2: boom");
    EXPECT_NE(lines[1].text.find("Workspace.Boom:4"), std::string::npos) << lines[1];
    EXPECT_EQ(first_line(lines[2].text), "(error object is not a string)");
    EXPECT_NE(lines[2].text.find('\n'), std::string::npos);
    // A number counts as a string for error, so it gets the position prefix, unlike the table and
    // nil cases.
    EXPECT_EQ(first_line(lines[3].text), "Workspace.Number:1: 42");
    EXPECT_EQ(first_line(lines[4].text), "(error object is not a string)");
    EXPECT_EQ(lines[5], info("after"));

    // The error after a wait comes from the update that resumed it.
    lines.clear();
    step(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::ERROR);
    EXPECT_EQ(first_line(lines[0].text).rfind("Workspace.Later:3: ", 0), 0u) << lines[0];
    // A thread that fails after its wait must be released just like one that finishes.
    EXPECT_EQ(vm->thread_count(), 0u);
}

TEST_F(Run, TheReportedErrorIsAlsoGivenBack) {
    std::optional<std::string> error = run("error('given back')", "Named");
    ASSERT_TRUE(error.has_value());
    ASSERT_EQ(lines.size(), 1u);
    // The whole text is compared, so the traceback has to be in the returned error as well.
    EXPECT_EQ(*error, lines[0].text);
    EXPECT_EQ(first_line(*error), "Named:1: given back");
    EXPECT_EQ(run("print('fine')"), std::nullopt);
    auto script = add_script(workspace(), "S", "error('from script')");
    std::optional<std::string> from_script = vm->run_script(script);
    ASSERT_TRUE(from_script.has_value());
    EXPECT_EQ(first_line(*from_script), "Workspace.S:1: from script");
}

TEST_F(Run, PrintAndWarnJoinWithTabsAtTheirLevels) {
    struct Case {
        const char* source;
        LogLine expected;
    };
    // The cases pin the exact text: numbers take the shortest form that reads back as the same
    // double, so 0.1 + 0.2 shows all its digits, and print with no arguments still gives one empty
    // line. The last expected string is built with its length, because a plain literal would end
    // at the zero byte.
    const Case cases[] = {
        {"print()", {LogLevel::INFO, ""}},
        {"print(1, 'two', nil)", {LogLevel::INFO, "1\ttwo\tnil"}},
        {"print(true, 0.1 + 0.2, 2^53)",
         {LogLevel::INFO, "true\t0.30000000000000004\t9007199254740992"}},
        {"warn('careful', 3)", {LogLevel::WARN, "careful\t3"}},
        {"print(game, workspace)", {LogLevel::INFO, std::string(place->name()) + "\tWorkspace"}},
        {"print(CFrame.new(1, 2, 3))", {LogLevel::INFO, "1.000000, 2.000000, 3.000000"}},
        {"print(setmetatable({}, {__tostring = function() return 'custom' end}))",
         {LogLevel::INFO, "custom"}},
        {"print('a\\0b')", {LogLevel::INFO, std::string("a\0b", 3)}},
    };
    for (const Case& c : cases) {
        lines.clear();
        EXPECT_EQ(run(c.source), std::nullopt) << c.source;
        ASSERT_EQ(lines.size(), 1u) << c.source;
        EXPECT_EQ(lines[0], c.expected) << c.source;
    }
}

TEST(RunWithoutSink, PrintGoesToTheLoggerOnChannelLua) {
    auto place = new_place();
    ScriptVM vm(place, 0, ScriptVM::Options{});
    ::testing::internal::CaptureStderr();
    // The chunk name X must not show up in the output, which is compared whole.
    vm.run_source("print('to stderr')", "X");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[INFO][lua] to stderr\n");
}

TEST_F(Run, GlobalsStayPrivateToEachScript) {
    add_script(workspace(), "One", "shared_name = 'one' print(shared_name)");
    add_script(workspace(), "Two", R"(
        print(shared_name)
        shared_name = 'two'
        task.spawn(function() print('spawned sees', shared_name) end)
    )");
    add_script(workspace(), "Three", "print(shared_name, script.Name)");
    vm->run_all_scripts(*place);
    // Two reads nil although One has set the name before it. The function Two spawns shares Two's
    // globals and so sees 'two', and Three starts from nil again.
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "nil", "spawned sees\ttwo", "nil\tThree"}));
}

TEST_F(Run, ATopLevelCoroutineYieldDropsTheScript) {
    EXPECT_EQ(run("print('before') coroutine.yield() print('after')"), std::nullopt);
    // Unlike task.wait, a bare yield leaves nothing that would resume the thread, so the host lets
    // go of it without reporting an error.
    EXPECT_EQ(vm->thread_count(), 0u);
    step(3);
    EXPECT_EQ(texts(), std::vector<std::string>{"before"});
}

TEST_F(Run, RunSourceHasNoScriptGlobal) {
    run("print(script)");
    // Reading the missing name gives nil and no error, as with other undefined globals.
    EXPECT_EQ(texts(), std::vector<std::string>{"nil"});
}

} // namespace
} // namespace tessaline::testing
