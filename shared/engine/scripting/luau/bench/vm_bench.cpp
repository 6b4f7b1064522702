// Our VM beside plain Lua 5.2 in one process: each figure runs as pairs of one run on each,
// the order alternating from pair to pair, and reports the median time of each side and the
// median of the per-pair ratios (ours / plain) against its target.
// Usage: luau_vm_bench [--no-interrupt] [figure...]   (no names: every figure)
// --no-interrupt leaves our VM without the host's interrupt, to show what it costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lua.h"
#include "luacode.h"
#include "lualib.h"
#include "vm_bench.h"

namespace {

using namespace tessaline::luau::bench;
using Clock = std::chrono::steady_clock;

constexpr int kCounterTag = 9;
constexpr unsigned kInterruptsPerClockRead = 1024; // as the script host checks its deadline
constexpr int kScriptSeconds = 60;                 // generous limit: no figure comes near it
constexpr int kWaitingThreads = 10000;

double micros_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// --- our VM, set up as the script host sets it up

struct HostData {
    unsigned interrupts = 0;
    Clock::time_point deadline;
};

void interrupt(lua_State* L, int gc) {
    if (gc >= 0) return;
    auto* h = static_cast<HostData*>(lua_callbacks(L)->userdata);
    if (++h->interrupts % kInterruptsPerClockRead != 0) return;
    if (Clock::now() > h->deadline) luaL_errorL(L, "script exceeded the execution time limit");
}

int counter_add(lua_State* L) {
    auto* c = static_cast<double*>(lua_touserdatatagged(L, 1, kCounterTag));
    if (!c) luaL_typeerrorL(L, 1, "Counter");
    *c += luaL_checknumber(L, 2);
    lua_pushnumber(L, *c);
    return 1;
}

int counter_new(lua_State* L) {
    *static_cast<double*>(lua_newuserdatataggedwithmetatable(L, sizeof(double), kCounterTag)) = 0;
    return 1;
}

int wait_frame(lua_State* L) {
    return lua_yield(L, 0);
}

void* alloc(void*, void* ptr, size_t, size_t nsize) {
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, nsize);
}

struct Ours {
    HostData data;
    lua_State* L;
    explicit Ours(bool with_interrupt) {
        L = lua_newstate(alloc, nullptr);
        lua_callbacks(L)->userdata = &data;
        if (with_interrupt) lua_callbacks(L)->interrupt = interrupt;
        luaL_openlibs(L);
        lua_createtable(L, 0, 3);
        lua_createtable(L, 0, 1);
        lua_pushcfunction(L, counter_add, "add");
        lua_setfield(L, -2, "add");
        lua_setreadonly(L, -1, 1);
        lua_setfield(L, -2, "__index");
        lua_pushstring(L, "Counter");
        lua_setfield(L, -2, "__type");
        lua_setreadonly(L, -1, 1);
        lua_setuserdatametatable(L, kCounterTag);
        lua_pushcfunction(L, counter_new, "Counter");
        lua_setglobal(L, "Counter");
        lua_pushcfunction(L, wait_frame, "wait");
        lua_setglobal(L, "wait");
        luaL_sandbox(L);
        lua_settop(L, 0);
        data.deadline = Clock::now() + std::chrono::hours(24);
    }
    ~Ours() { lua_close(L); }
    Ours(const Ours&) = delete;
    Ours& operator=(const Ours&) = delete;

    // Loads src onto a fresh sandboxed thread (left on L's stack); null on a compile error.
    lua_State* load(const char* src) {
        size_t size = 0;
        char* bc = luau_compile(src, std::strlen(src), nullptr, &size);
        lua_State* T = lua_newthread(L);
        luaL_sandboxthread(T);
        bool ok = luau_load(T, "=bench", bc, size) == 0;
        std::free(bc);
        if (!ok) {
            std::fprintf(stderr, "ours: %s\n", lua_tostring(T, -1));
            return nullptr;
        }
        return T;
    }
    bool run(const char* src) {
        lua_State* T = load(src);
        data.deadline = Clock::now() + std::chrono::seconds(kScriptSeconds);
        bool ok = T && lua_resume(T, L, 0) == LUA_OK;
        if (T && !ok) std::fprintf(stderr, "ours: %s\n", lua_tostring(T, -1));
        lua_settop(L, 0);
        return ok;
    }
};

// --- figures

enum class Kind {
    Program, // one run of a script
    Resume,  // one resume of every waiting thread; reported per resume
    StartUp, // a new state with every library
};

struct Figure {
    const char* name;
    Kind kind;
    const char* src;
    int pairs;
    double target; // largest ratio, or for Resume and StartUp the largest time in us
    const char* target_text;
};

const Figure kFigures[] = {
    {"fib30", Kind::Program,
     "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
     "local r = fib(30)\n",
     9, 0.75, "ratio <= 0.75"},
    {"float_add_10M", Kind::Program, "local x = 0.0 for i = 1, 10000000 do x = x + 0.5 end\n", 9,
     0.75, "ratio <= 0.75"},
    {"method_calls_5M", Kind::Program,
     "local c = Counter() local s = 0 for i = 1, 5000000 do s = c:add(1) end\n", 9, 0.75,
     "ratio <= 0.75"},
    {"script_methods_5M", Kind::Program,
     "local C = {} C.__index = C\n"
     "function C.add(self, n) self.v = self.v + n return self.v end\n"
     "local c = setmetatable({v = 0}, C) local s = 0\n"
     "for i = 1, 5000000 do s = c:add(1) end\n",
     9, 0, nullptr},
    {"table_insert_1M", Kind::Program,
     "local t = {} for i = 1, 1000000 do table.insert(t, i) end\n", 9, 0.3, "ratio <= 0.30"},
    {"string_build_100k", Kind::Program,
     "local t = {} for i = 1, 100000 do t[#t + 1] = 'item' .. i .. ';' end\n"
     "local s = table.concat(t)\n",
     15, 0.6, "ratio <= 0.60"},
    {"resume_10k_waiting", Kind::Resume, "local n = 0 while true do n = n + 1 wait() end\n", 41,
     0.5, "<= 0.50 us each"},
    {"start_up", Kind::StartUp, nullptr, 401, 100, "< 100 us"},
};

// One run on each side, in microseconds.
struct Pair {
    double ours, plain;
};

class Runner {
public:
    explicit Runner(bool with_interrupt) : ours_(with_interrupt), plain_(plain_open()) {}
    ~Runner() { plain_close(plain_); }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs one side of a pair; `mine` picks ours.
    bool once(const Figure& f, bool mine, double* us) {
        switch (f.kind) {
        case Kind::Program: {
            auto t0 = Clock::now();
            bool ok = mine ? ours_.run(f.src) : plain_run(plain_, f.src);
            *us = micros_since(t0);
            return ok;
        }
        case Kind::Resume:
            return resume_step(f, mine, us);
        case Kind::StartUp: {
            auto t0 = Clock::now();
            if (mine) {
                lua_State* L = lua_newstate(alloc, nullptr);
                luaL_openlibs(L);
                *us = micros_since(t0);
                lua_close(L);
            } else {
                void* L = plain_open_bare();
                *us = micros_since(t0);
                plain_close(L);
            }
            return true;
        }
        }
        return false;
    }

private:
    bool resume_step(const Figure& f, bool mine, double* us) {
        if (mine && ours_waiting_.empty()) {
            for (int i = 0; i < kWaitingThreads; ++i) {
                lua_State* T = ours_.load(f.src);
                if (!T) return false;
                lua_ref(ours_.L, -1);
                lua_pop(ours_.L, 1);
                if (lua_resume(T, ours_.L, 0) != LUA_YIELD) return false;
                ours_waiting_.push_back(T);
            }
        }
        if (!mine && plain_waiting_.empty()) {
            plain_waiting_.resize(kWaitingThreads);
            if (!plain_spawn_waiting(plain_, f.src, kWaitingThreads, plain_waiting_.data()))
                return false;
        }
        auto t0 = Clock::now();
        bool ok = true;
        if (mine) {
            for (lua_State* T : ours_waiting_) ok &= lua_resume(T, ours_.L, 0) == LUA_YIELD;
        } else {
            ok = plain_resume_all(plain_, plain_waiting_.data(), kWaitingThreads);
        }
        *us = micros_since(t0) / kWaitingThreads;
        return ok;
    }

    Ours ours_;
    void* plain_;
    std::vector<lua_State*> ours_waiting_;
    std::vector<void*> plain_waiting_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string show_time(double us) {
    char buf[32];
    if (us >= 1000)
        std::snprintf(buf, sizeof buf, "%.2f ms", us / 1000);
    else
        std::snprintf(buf, sizeof buf, "%.3f us", us);
    return buf;
}

bool wanted(const Figure& f, const std::vector<std::string>& names) {
    return names.empty() || std::find(names.begin(), names.end(), f.name) != names.end();
}

} // namespace

int main(int argc, char** argv) {
    bool with_interrupt = true;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-interrupt") == 0)
            with_interrupt = false;
        else
            names.push_back(argv[i]);
    }
    Runner runner(with_interrupt);
    std::printf("%-20s %12s %12s %7s  %s\n", "figure", "ours", "plain 5.2", "ratio", "target");
    for (const Figure& f : kFigures) {
        if (!wanted(f, names)) continue;
        std::vector<double> ours, plain, ratio;
        for (int i = 0; i < f.pairs; ++i) {
            Pair p{};
            bool mine_first = i % 2 == 0;
            bool ok = runner.once(f, mine_first, mine_first ? &p.ours : &p.plain) &&
                      runner.once(f, !mine_first, mine_first ? &p.plain : &p.ours);
            if (!ok) {
                std::fprintf(stderr, "%s: a run failed\n", f.name);
                return 1;
            }
            ours.push_back(p.ours);
            plain.push_back(p.plain);
            ratio.push_back(p.ours / p.plain);
        }
        double mo = median(ours), mr = median(ratio);
        bool met = true;
        if (f.target_text)
            met = f.kind == Kind::Program  ? mr <= f.target
                  : f.kind == Kind::Resume ? mo <= f.target
                                           : mo < f.target;
        std::printf("%-20s %12s %12s %7.3f  %s%s\n", f.name, show_time(mo).c_str(),
                    show_time(median(plain)).c_str(), mr, f.target_text ? f.target_text : "-",
                    met ? "" : "  (missed)");
        std::fflush(stdout);
    }
    return 0;
}
