// The script host's state, shared by the host and its bindings (and by tests
// that drive the allocator directly).
#pragma once

#include "tessaline/core/log.h"
#include "tessaline/scripting/script_vm.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaline {

// The userdata tags of the scripting interface.
enum UserdataTag : int {
    kInstanceTag = 1,
    kSignalTag = 2,
    kConnectionTag = 3,
    kCFrameTag = 4,
};

// The events scripts can connect to; the event table of script_vm_signals.cpp
// has one row per kind, in this order.
enum class SignalKind : std::int32_t {
    ChildAdded = 0,
    ChildRemoved = 1,
    Changed = 2,
    Destroying = 3,
    OnServerEvent = 4,
    OnClientEvent = 5,
    Touched = 6,
    TouchEnded = 7,
};

struct WaitRecord {
    lua_State* thread = nullptr;
    double resume_at = 0;
    double waited_since = 0;
    std::int32_t arg_count = 0;
    bool is_wait = false;
};

struct SignalRef {
    std::weak_ptr<Instance> instance;
    SignalKind kind = SignalKind::ChildAdded;
    std::uint64_t signal_id = 0;
    std::int32_t function_ref = 0; // registry reference on the main state
};

// Resumptions nested deeper than this (a handler firing its own event, a
// function spawning itself) end with a script error instead of running the
// native stack out.
inline constexpr std::int32_t kMaxResumeDepth = 100;

// What one instance made by a script is taken to hold outside the Luau state:
// the largest built-in class with its shared block, its slot in the parent's
// children and the host's record of it, rounded up. Its string properties
// count on top, byte for byte.
inline constexpr std::uint64_t kInstanceCostBytes = 1024;

// Wall-clock seconds one ScriptVM::update may spend resuming due threads; the
// threads still due after it end with the time-limit error. Each resumption
// keeps its own time limit on top.
inline constexpr double kUpdateBudgetSeconds = 1.0;

// The share of the memory limit held by instances scripts made (or whose
// string properties they set): one record per instance, so the bytes are
// given back once the instance is gone.
struct ScriptMadeRecord {
    std::weak_ptr<Instance> instance;
    std::uint64_t bytes = 0;
    bool counts_instance = false; // made by a script, not only written to
};

struct ScriptVM::Impl {
    std::shared_ptr<DataModel> data_model;
    std::int32_t kind = 0;
    ScriptVM::Options options;
    lua_State* L = nullptr;
    std::uint64_t memory_used = 0;
    LogSink log_sink;
    double clock = 0;
    std::vector<WaitRecord> waits;
    std::unordered_map<lua_State*, std::int32_t> thread_refs;
    std::unordered_map<std::uint64_t, SignalRef> connections;
    std::uint64_t next_connection_id = 0;
    std::int32_t resume_depth = 0;
    std::chrono::steady_clock::time_point deadline;
    std::uint32_t interrupt_count = 0;
    // Records that ScriptVM::update has taken off waits and not resumed yet,
    // last due first; they keep their threads referenced like waits does.
    std::vector<WaitRecord> due;
    // Set once the current outermost resumption ran out of time: every thread
    // it still runs is stopped and no new one starts, so a wide tree of nested
    // resumptions cannot outlive the budget.
    bool out_of_time = false;
    // Records in waits and due, by thread, so that is_waiting costs no scan.
    std::unordered_map<lua_State*, std::int32_t> pending_records;
    // A thread that went on running after its budget was spent (it caught
    // the time-limit error) is suspended by the interrupt and never resumed:
    // the thread and where it was stopped.
    lua_State* stopped_thread = nullptr;
    std::string stopped_at;

    // Bytes of script_made, counted with memory_used against the limit.
    std::uint64_t instance_bytes = 0;
    std::unordered_map<const Instance*, ScriptMadeRecord> script_made;
    std::size_t script_made_after_sweep = 0;
    // Set by teardown: nothing is refused any more, so every finaliser runs.
    bool closing = false;

    void add_record(const WaitRecord& record);
    // Makes room for bytes more outside the state; false when the limit is met
    // even after forgetting the instances that are gone.
    bool reserve_instance_bytes(std::uint64_t bytes);
    // Counts bytes against the instance (reserved first).
    void charge_instance(const std::shared_ptr<Instance>& instance, std::uint64_t bytes, bool made);
    // Recounts every record from the instances that still exist.
    void sweep_script_made();

    using ArgPusher = std::function<int(lua_State*)>;

    // The error text the resumption raised; empty when it yielded or finished.
    std::optional<std::string> resume(lua_State* thread, int n);
    void release_thread(lua_State* thread);
    bool is_waiting(lua_State* thread) const;
    void log(LogLevel level, const std::string& text);
    // globals_ref: the connecting script's globals (registry reference), or 0.
    void start_handler(std::int32_t function_ref, std::int32_t globals_ref,
                       const ArgPusher& pusher);
    void disconnect(std::uint64_t id);
};

} // namespace tessaline
