// ScriptVM: runs the Luau scripts of one place during a test run. One Luau
// state per host, with a memory limit enforced by the host's allocator and an
// execution-time limit enforced by its interrupt callback. Single-threaded.
#pragma once

#include "tessaline/core/log.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct lua_State;

namespace tessaline {

class BaseScript;
class DataModel;
class Instance;

class ScriptVM {
public:
    struct Options {
        // Wall-clock seconds allowed from the start of an outermost
        // resumption; 0 or less switches the check off.
        double time_limit = 0.25;
        // The most bytes the Luau state may hold at once.
        std::uint64_t memory_limit = 67108864;
    };

    struct Impl;

    // kind 0 runs instances of class "Script", any other value "LocalScript".
    ScriptVM(std::shared_ptr<DataModel> data_model, std::int32_t kind, Options options);
    ~ScriptVM();
    ScriptVM(const ScriptVM&) = delete;
    ScriptVM& operator=(const ScriptVM&) = delete;

    void set_log_sink(LogSink sink);
    // Starts every enabled script of the host's kind below root, in pre-order;
    // gives the number started.
    std::int32_t run_all_scripts(const Instance& root);
    // The optional holds an error text: empty when the script loaded and its first
    // resumption raised no error.
    std::optional<std::string> run_script(const std::shared_ptr<BaseScript>& script);
    std::optional<std::string> run_source(const std::string& source, const std::string& name);
    // Advances the script clock and resumes the waits and delays now due.
    void update(double dt);

    double clock() const;
    std::uint64_t memory_used() const;
    std::size_t thread_count() const;

    static Impl* from_state(lua_State* L);
    static void* allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size);
    static void interrupt(lua_State* L, int gc);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tessaline
