// The plain Lua 5.2 side of the VM benchmark, behind untyped handles so that no header of
// either VM sees the other's.
#pragma once

namespace tessaline::luau::bench {

// A state with the standard libraries, `Counter` (a userdata with an `add` method through
// __index) and `wait` (yields from C).
void* plain_open();
// A state with the standard libraries only.
void* plain_open_bare();
void plain_close(void* state);
bool plain_run(void* state, const char* src);
bool plain_spawn_waiting(void* state, const char* src, int count, void** threads);
bool plain_resume_all(void* state, void** threads, int count);

} // namespace tessaline::luau::bench
