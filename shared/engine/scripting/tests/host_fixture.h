// A place, a script host over it and the log lines the host reports.
#pragma once

#include "tessaline/datamodel/classes.h"
#include "tessaline/scripting/script_vm.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::testing {

// Creates a place with a Workspace, runs a ScriptVM over it and keeps the lines the VM logs for
// tests to compare. HostTest::SetUp calls start, which connects the VM's log sink to lines; run
// then executes a chunk and step advances the VM's time. Lines pile up until a test clears or
// takes them.
struct LogLine {
    LogLevel level;
    std::string text;
    bool operator==(const LogLine& o) const { return level == o.level && text == o.text; }
};

// Lets GoogleTest show a readable line when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << log_level_name(l.level) << ": " << l.text;
}

inline LogLine info(std::string text) {
    return {LogLevel::INFO, std::move(text)};
}

inline std::shared_ptr<DataModel> new_place() {
    auto place = create_instance<DataModel>();
    place->get_service<Workspace>();
    return place;
}

template <class T>
std::shared_ptr<T> add(const std::shared_ptr<Instance>& parent, const std::string& name) {
    auto child = create_instance<T>();
    // Named before it is parented, so a ChildAdded handler already sees the final name.
    child->set_name(name);
    child->set_parent(parent.get());
    return child;
}

inline std::shared_ptr<Script> add_script(const std::shared_ptr<Instance>& parent,
                                          const std::string& name, const std::string& source) {
    auto script = add<Script>(parent, name);
    script->set_source(source);
    return script;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override { start(ScriptVM::Options{}); }

    // May be called again with other options: the old VM goes before the new one is made, while
    // the place and its instances stay.
    void start(ScriptVM::Options options, std::int32_t kind = 0) {
        vm.reset();
        if (!place) place = new_place();
        vm = std::make_unique<ScriptVM>(place, kind, options);
        vm->set_log_sink([this](LogLevel level, const std::string& text) {
            lines.push_back({level, text});
        });
    }

    std::shared_ptr<Workspace> workspace() { return place->get_service<Workspace>(); }

    // Runs a chunk and gives its error, if any.
    std::optional<std::string> run(const std::string& source, const std::string& name = "Test") {
        return vm->run_source(source, name);
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const LogLine& l : lines) out.push_back(l.text);
        return out;
    }

    // Empties the log, so the next call returns just what was logged since.
    std::vector<std::string> take() {
        std::vector<std::string> out = texts();
        lines.clear();
        return out;
    }

    void step(int updates, double dt = 1.0 / 60) {
        for (int i = 0; i < updates; ++i) vm->update(dt);
    }

    // Declared before vm and so destroyed after it.
    std::shared_ptr<DataModel> place;
    std::unique_ptr<ScriptVM> vm;
    std::vector<LogLine> lines;
};

// The first line of an error report: the message without the traceback.
inline std::string first_line(const std::string& text) {
    // Without a newline, find gives npos and substr returns the whole text.
    return text.substr(0, text.find('\n'));
}

} // namespace tessaline::testing
