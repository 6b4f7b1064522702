// Collector colours and write barriers. An incremental cycle keeps one rule while it marks: no
// black object points to a white one. Every store that could break it goes through a barrier:
// tables turn grey again (backward), other objects mark what is stored (forward). Stacks need
// none: threads stay grey and are scanned again in the atomic phase.
#pragma once

#include "object.h"

namespace tessaline::luau::vm {

// Bits of GCObject::marked. Grey is no bit at all: reached, not yet (or again) to be scanned.
constexpr std::uint8_t kWhite0 = 1;
constexpr std::uint8_t kWhite1 = 2;
constexpr std::uint8_t kWhites = kWhite0 | kWhite1;
constexpr std::uint8_t kBlack = 4;

// Collector phases: marking runs interleaved with the program (a second pass rescans what was
// written to meanwhile), then one atomic step finishes it, then the sweep frees the dead in
// slices.
enum GCPhase : std::uint8_t {
    GCS_PAUSE,
    GCS_PROPAGATE,
    GCS_PROPAGATEAGAIN,
    GCS_SWEEPSTRING,
    GCS_SWEEP,
};

inline bool is_marking(const GlobalState* g) {
    return g->gcphase == GCS_PROPAGATE || g->gcphase == GCS_PROPAGATEAGAIN;
}

inline bool is_white(const GCObject* o) {
    return (o->marked & kWhites) != 0;
}
inline bool is_black(const GCObject* o) {
    return (o->marked & kBlack) != 0;
}

void barrier_forward_slow(lua_State* L, GCObject* parent, GCObject* child);
void barrier_back_slow(lua_State* L, Table* t);

// Before a store into the table (any slot, key or value).
inline void barrier_table(lua_State* L, Table* t) {
    if (is_black(t)) barrier_back_slow(L, t);
}
// After `parent` got a reference to `child` (a metatable, an upvalue's value, an environment).
inline void barrier_object(lua_State* L, GCObject* parent, GCObject* child) {
    if (child && is_black(parent) && is_white(child)) barrier_forward_slow(L, parent, child);
}
inline void barrier_value(lua_State* L, GCObject* parent, const Value& v) {
    if (is_collectable(v)) barrier_object(L, parent, v.gc);
}

// Does about `work` bytes of collector work; true when that finished a cycle.
bool gc_step(lua_State* L, std::size_t work);
// lua_gc's operations.
int gc_control(lua_State* L, int what, int data);

} // namespace tessaline::luau::vm
