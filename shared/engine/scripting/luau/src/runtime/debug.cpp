// The debug API: stack depth, frame information, upvalues and the traceback text.
#include <cstdio>
#include <cstring>
#include <string>

#include "layer.h"

using namespace tessaline::luau::rt;

// Returns how many call levels exist, 0 if none. With six levels, 1, 2 and 4 exist and 8 doesn't;
// halving then tries 6, which fails, and 5, which exists, so the result is 6.
int lua_stackdepth(lua_State* L) {
    // Each probe walks the call chain from the top, so search for the depth
    // (galloping, then halving) instead of counting up: deep recursion must not
    // make error reports quadratic.
    l52::Debug ar;
    if (!l52_lua_getstack(L, 0, &ar)) return 0;
    int lo = 0, hi = 1; // level lo exists; find the first level that doesn't
    while (l52_lua_getstack(L, hi, &ar)) {
        lo = hi;
        // Beyond 2^29 the step stays constant, because doubling 2^30 would overflow an int.
        hi = hi > (1 << 29) ? hi + (1 << 29) : hi * 2;
    }
    // Level lo exists and level hi doesn't, throughout; once they are neighbours, lo is the last
    // level.
    while (hi - lo > 1) {
        int mid = lo + (hi - lo) / 2;
        if (l52_lua_getstack(L, mid, &ar))
            lo = mid;
        else
            hi = mid;
    }
    return lo + 1;
}

// A level of 0 or more names a running call, a negative one the stack index of a function. Returns
// 0 when there is no such level or function.
int lua_getinfo(lua_State* L, int level, const char* what, lua_Debug* ar) {
    l52::Debug a{};
    std::string w;
    if (level < 0) {
        if (lua_type(L, level) != LUA_TFUNCTION) return 0;
        l52_lua_pushvalue(L, level);
        // With '>' the VM takes the function from the top of the stack and pops it, so a copy is
        // pushed and the caller's stays.
        w.push_back('>');
    } else if (!l52_lua_getstack(L, level, &a)) {
        return 0;
    }
    bool want_f = std::strchr(what, 'f') != nullptr;
    for (const char* c = what; *c; ++c) {
        switch (*c) {
        case 's':
            w += 'S';
            break;
        case 'l':
            w += 'l';
            break;
        case 'u':
        case 'a':
            w += 'u';
            break;
        case 'n':
            w += 'n';
            break;
        default:
            break;
        }
    }
    // These are requested whatever the caller asked for: linedefined is filled in each time, and
    // the name lookup needs the function. It is popped below unless the caller wanted it with 'f'.
    w += "Slf";
    if (!l52_lua_getinfo(L, w.c_str(), &a)) return 0;
    lua_CFunction fn = lua_tocfunction(L, -1);
    if (!want_f) lua_settop(L, -2);
    ar->linedefined = a.linedefined;
    for (const char* c = what; *c; ++c) {
        switch (*c) {
        case 's':
            ar->source = a.source;
            ar->what = a.what;
            ar->linedefined = a.linedefined;
            // The text is copied into the caller's record because a goes away on return.
            std::snprintf(ar->ssbuf, sizeof ar->ssbuf, "%s", a.short_src);
            ar->short_src = ar->ssbuf;
            break;
        case 'l':
            // A function given by stack index isn't being run, so it has no current line.
            ar->currentline = level < 0 ? -1 : a.currentline;
            break;
        case 'u':
            ar->nupvals = a.nups;
            break;
        case 'a':
            ar->nparams = a.nparams;
            ar->isvararg = a.isvararg;
            break;
        case 'n': {
            const char* name = fn ? cfunction_name(L, fn) : nullptr;
            ar->name = name ? name : (level < 0 ? nullptr : a.name);
            break;
        }
        default:
            break;
        }
    }
    return 1;
}

const char* lua_getupvalue(lua_State* L, int funcindex, int n) {
    return l52_lua_getupvalue(L, funcindex, n);
}

const char* lua_setupvalue(lua_State* L, int funcindex, int n) {
    return l52_lua_setupvalue(L, funcindex, n);
}

// The text is kept in the state's record, so the pointer holds only until the next call, which
// clears and rebuilds it.
const char* lua_debugtrace(lua_State* L) {
    constexpr int kHead = 10, kTail = 10;
    constexpr size_t kLimit = 4096;
    std::string& out = layer(L)->trace;
    out.clear();
    int depth = lua_stackdepth(L);
    lua_Debug ar{};
    for (int level = 0; lua_getinfo(L, level, "sln", &ar); ++level) {
        std::string line;
        if (ar.source) line += ar.short_src;
        if (ar.currentline > 0) {
            line += ':';
            line += std::to_string(ar.currentline);
        }
        if (ar.name) {
            line += " function ";
            line += ar.name;
        }
        line += '\n';
        // Stops before a line that would bring the text to 4096 bytes, so no line is cut in half.
        if (out.size() + line.size() >= kLimit) break;
        out += line;
        // In a deep stack the middle is skipped after the first ten frames. At depth 50 this
        // reports 30 frames and moves level from 9 to 39; the loop's increment makes it 40,
        // leaving the last ten.
        if (depth > kHead + kTail && level == kHead - 1) {
            out += "... (+";
            out += std::to_string(depth - kHead - kTail);
            out += " frames)\n";
            level += depth - kHead - kTail;
        }
        ar = lua_Debug{};
    }
    return out.c_str();
}
