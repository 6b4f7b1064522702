// The script host's run and resume core: the Luau state with its allocator
// and interrupt, the globals it installs, print and warn, the task library,
// starting chunks and handlers, and resuming threads.
#include "tessaline/scripting/script_vm.h"

#include "script_vm_bindings.h"
#include "tessaline/core/verify.h"

#include "luacode.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace tessaline {

using namespace bindings;

namespace {

const char kTimeLimitMessage[] = "script exceeded the execution time limit";
const char kNestingMessage[] = "too many nested resumptions (max 100)";

// ---- registration helpers ---------------------------------------------

void set_table_function(lua_State* L, const char* name, lua_CFunction fn) {
    lua_pushcclosurek(L, fn, name, 0, nullptr);
    lua_setfield(L, -2, name);
}

void register_userdata_type(lua_State* L, int tag, const char* type_name, lua_CFunction index,
                            lua_CFunction newindex, lua_CFunction tostring, lua_CFunction eq,
                            lua_CFunction mul) {
    lua_createtable(L, 0, 7);
    const std::pair<const char*, lua_CFunction> fields[] = {
        {"__index", index}, {"__newindex", newindex}, {"__tostring", tostring},
        {"__eq", eq},       {"__mul", mul},
    };
    for (const auto& [name, fn] : fields)
        if (fn) set_table_function(L, name, fn);
    lua_pushstring(L, type_name);
    lua_setfield(L, -2, "__type");
    lua_pushstring(L, "The metatable is locked");
    lua_setfield(L, -2, "__metatable");
    lua_setreadonly(L, -1, 1);
    lua_setuserdatametatable(L, tag);
}

// ---- print and warn ------------------------------------------------------

int print_to(lua_State* L, LogLevel level) {
    ScriptVM::Impl& s = host(L);
    std::string text;
    int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        std::size_t len = 0;
        const char* piece = luaL_tolstring(L, i, &len);
        // The joined copy lives outside the state; it counts against the
        // same limit so that one call cannot make the editor allocate
        // without bound.
        std::size_t extra = len + (i > 1 ? 1 : 0);
        if (text.size() + extra > s.options.memory_limit) luaL_errorL(L, "not enough memory");
        if (i > 1) text += '\t';
        text.append(piece, len);
        lua_settop(L, -2);
    }
    s.log(level, text);
    return 0;
}

int builtin_print(lua_State* L) {
    return print_to(L, LogLevel::INFO);
}

int builtin_warn(lua_State* L) {
    return print_to(L, LogLevel::WARN);
}

// ---- scheduler -------------------------------------------------------------

int task_wait(lua_State* L) {
    double seconds = luaL_optnumber(L, 1, 0);
    double delay = seconds > 0 ? seconds : 0;
    if (!lua_isyieldable(L)) luaL_errorL(L, "cannot wait outside of a script thread");
    ScriptVM::Impl& s = host(L);
    // A coroutine a script made itself is not referenced by the host; keep
    // it alive until its record comes due so that no collected thread is
    // ever resumed.
    if (s.thread_refs.find(L) == s.thread_refs.end()) {
        lua_pushthread(L);
        int ref = lua_ref(L, -1);
        lua_settop(L, -2);
        s.thread_refs[L] = ref;
    }
    s.add_record(WaitRecord{L, s.clock + delay, s.clock, 0, true});
    return lua_yield(L, 0);
}

// Moves the function at index i and the arguments after it onto a new thread.
std::pair<lua_State*, int> spawn_thread(lua_State* L, int i) {
    luaL_checktype(L, i, LUA_TFUNCTION);
    int n = lua_gettop(L) - i;
    ScriptVM::Impl& s = host(L);
    lua_State* thread = lua_newthread(L);
    int ref = lua_ref(L, -1);
    lua_settop(L, -2);
    s.thread_refs[thread] = ref;
    // The new thread's stack starts small; many arguments need room.
    if (!lua_checkstack(thread, n + 1)) luaL_errorL(L, "too many arguments");
    lua_xmove(L, thread, n + 1);
    return {thread, n};
}

int task_spawn(lua_State* L) {
    auto [thread, n] = spawn_thread(L, 1);
    host(L).resume(thread, n);
    return 0;
}

int task_delay(lua_State* L) {
    double seconds = luaL_checknumber(L, 1);
    double delay = seconds > 0 ? seconds : 0;
    auto [thread, n] = spawn_thread(L, 2);
    ScriptVM::Impl& s = host(L);
    s.add_record(WaitRecord{thread, s.clock + delay, s.clock, n, false});
    return 0;
}

// "chunkname:line: " of the running script code, as error messages begin.
std::string where(lua_State* L) {
    lua_Debug ar{};
    if (!lua_getinfo(L, 0, "sl", &ar) || ar.currentline <= 0) return "";
    return std::string(ar.short_src) + ":" + std::to_string(ar.currentline) + ": ";
}

// Empties the main state's stack back to where a failed host operation
// found it.
struct StackMark {
    lua_State* L;
    int top;
    explicit StackMark(lua_State* state) : L(state), top(lua_gettop(state)) {}
    void restore() const { lua_settop(L, top); }
};

} // namespace

// ---- the host ----------------------------------------------------------------------

// Creates the state over the host allocator and interrupt, registers the four
// userdata types and the globals, then sandboxes it.
ScriptVM::ScriptVM(std::shared_ptr<DataModel> data_model, std::int32_t kind, Options options)
    : impl_(std::make_unique<Impl>()) {
    Impl* s = impl_.get();
    s->data_model = std::move(data_model);
    s->kind = kind;
    s->options = options;
    s->L = lua_newstate(&ScriptVM::allocate, s);
    VERIFY(s->L != nullptr, "failed to create Luau state");
    lua_State* L = s->L;
    lua_Callbacks* cb = lua_callbacks(L);
    cb->userdata = s;
    cb->interrupt = &ScriptVM::interrupt;
    luaL_openlibs(L);
    lua_setuserdatadtor(L, kInstanceTag, instance_userdata_dtor);
    lua_setuserdatadtor(L, kSignalTag, signal_userdata_dtor);
    register_userdata_type(L, kInstanceTag, "Instance", instance_index, instance_newindex,
                           instance_tostring, instance_eq, nullptr);
    register_userdata_type(L, kSignalTag, "Signal", sig_index, nullptr, nullptr, nullptr, nullptr);
    register_userdata_type(L, kConnectionTag, "Connection", conn_index, nullptr, nullptr, nullptr,
                           nullptr);
    register_userdata_type(L, kCFrameTag, "CFrame", cframe_index, nullptr, cframe_tostring,
                           cframe_eq, cframe_mul);

    lua_pushcclosurek(L, builtin_print, "print", 0, nullptr);
    lua_setfield(L, LUA_GLOBALSINDEX, "print");
    lua_pushcclosurek(L, builtin_warn, "warn", 0, nullptr);
    lua_setfield(L, LUA_GLOBALSINDEX, "warn");
    lua_createtable(L, 0, 1);
    set_table_function(L, "new", instance_new);
    lua_setfield(L, LUA_GLOBALSINDEX, "Instance");
    lua_createtable(L, 0, 1);
    set_table_function(L, "new", vector3_new);
    lua_setfield(L, LUA_GLOBALSINDEX, "Vector3");
    lua_createtable(L, 0, 2);
    set_table_function(L, "new", cframe_new);
    set_table_function(L, "fromAxisAngle", cframe_from_axis_angle);
    lua_setfield(L, LUA_GLOBALSINDEX, "CFrame");
    lua_createtable(L, 0, 3);
    set_table_function(L, "wait", task_wait);
    set_table_function(L, "spawn", task_spawn);
    set_table_function(L, "delay", task_delay);
    lua_setfield(L, LUA_GLOBALSINDEX, "task");
    push_instance(L, s->data_model);
    lua_setfield(L, LUA_GLOBALSINDEX, "game");
    InstanceRef workspace;
    if (s->data_model) workspace = s->data_model->get_service<Workspace>();
    push_instance(L, workspace);
    lua_setfield(L, LUA_GLOBALSINDEX, "workspace");

    luaL_sandbox(L);
    lua_settop(L, 0);
}

ScriptVM::~ScriptVM() {
    Impl& s = *impl_;
    // A state at its limit must still run every finaliser (the instance
    // references held by userdata) and take back every reference.
    s.closing = true;
    std::vector<std::uint64_t> ids;
    ids.reserve(s.connections.size());
    for (const auto& entry : s.connections) ids.push_back(entry.first);
    for (std::uint64_t id : ids) s.disconnect(id);
    lua_close(s.L);
    s.L = nullptr;
}

ScriptVM::Impl* ScriptVM::from_state(lua_State* L) {
    return static_cast<Impl*>(lua_callbacks(L)->userdata);
}

void* ScriptVM::allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size) {
    Impl* s = static_cast<Impl*>(ud);
    std::uint64_t old = block ? old_size : 0;
    if (new_size == 0) {
        std::free(block);
        s->memory_used -= old;
        return nullptr;
    }
    // memory_used - old never exceeds the limit, so this cannot wrap.
    std::uint64_t rest = s->memory_used - old;
    if (new_size > old && !s->closing) {
        std::uint64_t limit = s->options.memory_limit;
        // What scripts made outside the state shares the limit.
        auto room = [&] { return limit - std::min(limit, rest + s->instance_bytes); };
        if (new_size > room() && s->instance_bytes > 0) s->sweep_script_made();
        if (new_size > room()) return nullptr;
    }
    void* p = std::realloc(block, new_size);
    if (!p) return nullptr;
    s->memory_used = rest + new_size;
    return p;
}

void ScriptVM::interrupt(lua_State* L, int gc) {
    if (gc >= 0) return;
    Impl* s = from_state(L);
    if (s->resume_depth == 0 || !(s->options.time_limit > 0)) return;
    if (!s->out_of_time) {
        s->interrupt_count += 1;
        if (s->interrupt_count % 1024 != 0) return;
        if (!(std::chrono::steady_clock::now() > s->deadline)) return;
        s->out_of_time = true;
        luaL_errorL(L, "%s", kTimeLimitMessage);
    }
    // The budget is spent and the code still runs: it caught the error
    // (pcall). Suspend the thread for good where it can be suspended, else
    // raise again until it reaches such a place.
    if (lua_isyieldable(L)) {
        s->stopped_thread = L;
        s->stopped_at = where(L);
        lua_yield(L, 0);
        return;
    }
    luaL_errorL(L, "%s", kTimeLimitMessage);
}

void ScriptVM::set_log_sink(LogSink sink) {
    impl_->log_sink = std::move(sink);
}

double ScriptVM::clock() const {
    return impl_->clock;
}

std::uint64_t ScriptVM::memory_used() const {
    return impl_->memory_used;
}

std::size_t ScriptVM::thread_count() const {
    return impl_->thread_refs.size();
}

std::int32_t ScriptVM::run_all_scripts(const Instance& root) {
    const char* wanted = impl_->kind == 0 ? "Script" : "LocalScript";
    std::int32_t count = 0;
    for (const InstanceRef& instance : root.get_descendants()) {
        if (std::string_view(instance->class_name()) != wanted) continue;
        auto script = std::static_pointer_cast<BaseScript>(instance);
        if (!script->enabled()) continue;
        run_script(script);
        ++count;
    }
    return count;
}

namespace {

// Compiles and starts one chunk in a new sandboxed thread. Running out of
// memory while the host builds the thread or loads the chunk is reported as
// that operation's failure; the state stays usable.
std::optional<std::string> start_chunk(ScriptVM::Impl& s, const std::string& source,
                                       const std::string& chunk_name, const InstanceRef& script) {
    lua_CompileOptions options = {};
    options.optimizationLevel = 1;
    options.debugLevel = 1;
    std::size_t size = 0;
    char* bytecode = luau_compile(source.data(), source.size(), &options, &size);
    if (!bytecode) {
        std::string message = "failed to load script";
        s.log(LogLevel::ERROR, message);
        return message;
    }
    lua_State* L = s.L;
    StackMark mark(L);
    lua_State* thread = nullptr;
    int ref = 0;
    bool referenced = false;
    int status = 0;
    try {
        thread = lua_newthread(L);
        luaL_sandboxthread(thread);
        ref = lua_ref(L, -1);
        referenced = true;
        lua_settop(L, -2);
        if (script) {
            push_instance(thread, script);
            lua_setfield(thread, LUA_GLOBALSINDEX, "script");
        }
        status = luau_load(thread, chunk_name.c_str(), bytecode, size, 0);
    } catch (...) {
        std::free(bytecode);
        mark.restore();
        if (referenced) lua_unref(L, ref);
        std::string message = "failed to start script (out of memory?)";
        s.log(LogLevel::ERROR, message);
        return message;
    }
    std::free(bytecode);
    if (status != 0) {
        std::string message = "failed to load script";
        if (lua_gettop(thread) > 0 && lua_type(thread, -1) == LUA_TSTRING) {
            std::size_t len = 0;
            const char* text = lua_tolstring(thread, -1, &len);
            message.assign(text, len);
        }
        lua_unref(L, ref);
        s.log(LogLevel::ERROR, message);
        return message;
    }
    s.thread_refs[thread] = ref;
    return s.resume(thread, 0);
}

} // namespace

std::optional<std::string> ScriptVM::run_script(const std::shared_ptr<BaseScript>& script) {
    return start_chunk(*impl_, script->source(), "=" + script->get_full_name(), script);
}

std::optional<std::string> ScriptVM::run_source(const std::string& source,
                                                const std::string& name) {
    return start_chunk(*impl_, source, "=" + name, nullptr);
}

// Advances the clock by dt and resumes the records now due, earliest first,
// within kUpdateBudgetSeconds; those past the budget end with the time-limit error.
void ScriptVM::update(double dt) {
    Impl& s = *impl_;
    s.clock += dt;
    std::vector<WaitRecord> due;
    std::vector<WaitRecord> rest;
    for (const WaitRecord& w : s.waits) (s.clock >= w.resume_at ? due : rest).push_back(w);
    s.waits = std::move(rest);
    std::stable_sort(due.begin(), due.end(), [](const WaitRecord& a, const WaitRecord& b) {
        return a.resume_at < b.resume_at;
    });
    // Kept last-first so that each record leaves the list as it is resumed.
    std::reverse(due.begin(), due.end());
    s.due = std::move(due);
    using Clock = std::chrono::steady_clock;
    Clock::time_point budget_end = Clock::time_point::max();
    if (s.options.time_limit > 0)
        budget_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(kUpdateBudgetSeconds));
    while (!s.due.empty()) {
        WaitRecord w = s.due.back();
        s.due.pop_back();
        if (--s.pending_records[w.thread] == 0) s.pending_records.erase(w.thread);
        // A script can resume a waiting thread itself (coroutine.resume);
        // then it is no longer suspended where this record expects it, and
        // resuming a finished thread would read below its stack.
        if (w.is_wait && lua_status(w.thread) != LUA_YIELD) {
            s.release_thread(w.thread);
            continue;
        }
        // Many due threads that each spin to their own limit must not hold
        // the editor's frame for long: past the budget the rest are ended.
        if (Clock::now() > budget_end) {
            std::string message = kTimeLimitMessage;
            const char* trace = lua_debugtrace(w.thread);
            if (trace && *trace) {
                message += '\n';
                message += trace;
            }
            s.release_thread(w.thread);
            s.log(LogLevel::ERROR, message);
            continue;
        }
        if (!w.is_wait) {
            s.resume(w.thread, w.arg_count);
            continue;
        }
        lua_pushnumber(w.thread, s.clock - w.waited_since);
        s.resume(w.thread, 1);
    }
}

// ---- Impl --------------------------------------------------------------------------

// Resumes thread with n arguments under the nesting and time limits; gives
// and logs its error (with a trace), empty when it ended or yielded cleanly.
std::optional<std::string> ScriptVM::Impl::resume(lua_State* thread, int n) {
    // Many short nested threads may never reach an interrupt check of their
    // own; each nested start looks at the shared budget instead.
    if (resume_depth > 0 && options.time_limit > 0 && !out_of_time &&
        std::chrono::steady_clock::now() > deadline)
        out_of_time = true;
    if (resume_depth >= kMaxResumeDepth || (resume_depth > 0 && out_of_time)) {
        std::string message = out_of_time ? kTimeLimitMessage : kNestingMessage;
        release_thread(thread);
        log(LogLevel::ERROR, message);
        return message;
    }
    if (resume_depth == 0) {
        out_of_time = false;
        auto now = std::chrono::steady_clock::now();
        double limit = options.time_limit;
        if (limit > 0 && limit < 1e9)
            deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(limit));
        else
            deadline = std::chrono::steady_clock::time_point::max();
    }
    if (stopped_thread == thread) stopped_thread = nullptr;
    ++resume_depth;
    int status = lua_resume(thread, L, n);
    --resume_depth;
    if (status == LUA_OK) {
        release_thread(thread);
        return std::nullopt;
    }
    std::string message;
    if (status == LUA_YIELD) {
        if (stopped_thread != thread) {
            release_thread(thread);
            return std::nullopt;
        }
        stopped_thread = nullptr;
        message = stopped_at + kTimeLimitMessage;
    } else {
        std::size_t len = 0;
        int type = lua_gettop(thread) > 0 ? lua_type(thread, -1) : LUA_TNIL;
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            const char* text = lua_tolstring(thread, -1, &len);
            message.assign(text, len);
        } else {
            message = "(error object is not a string)";
        }
    }
    const char* trace = lua_debugtrace(thread);
    if (trace && *trace) {
        message += '\n';
        message += trace;
    }
    release_thread(thread);
    log(LogLevel::ERROR, message);
    return message;
}

void ScriptVM::Impl::release_thread(lua_State* thread) {
    // A thread still named by a pending or due record stays referenced until
    // that record is taken, so the record never points at a collected thread.
    if (is_waiting(thread)) return;
    auto it = thread_refs.find(thread);
    if (it == thread_refs.end()) return;
    lua_unref(L, it->second);
    thread_refs.erase(it);
}

bool ScriptVM::Impl::is_waiting(lua_State* thread) const {
    return pending_records.find(thread) != pending_records.end();
}

void ScriptVM::Impl::add_record(const WaitRecord& record) {
    waits.push_back(record);
    ++pending_records[record.thread];
}

void ScriptVM::Impl::log(LogLevel level, const std::string& text) {
    if (log_sink)
        log_sink(level, text);
    else
        log_message(level, "lua", text);
}

void ScriptVM::Impl::start_handler(std::int32_t function_ref, std::int32_t globals_ref,
                                   const ArgPusher& pusher) {
    StackMark mark(L);
    lua_State* thread = nullptr;
    try {
        thread = lua_newthread(L);
        int ref = lua_ref(L, -1);
        lua_settop(L, -2);
        thread_refs[thread] = ref;
        if (globals_ref > 0) {
            lua_rawgeti(thread, LUA_REGISTRYINDEX, globals_ref);
            lua_replace(thread, LUA_GLOBALSINDEX);
        }
        lua_rawgeti(thread, LUA_REGISTRYINDEX, function_ref);
        int n = pusher ? pusher(thread) : 0;
        resume(thread, n);
    } catch (...) {
        mark.restore();
        if (thread) release_thread(thread);
        log(LogLevel::ERROR, "failed to start event handler (out of memory?)");
    }
}

} // namespace tessaline
