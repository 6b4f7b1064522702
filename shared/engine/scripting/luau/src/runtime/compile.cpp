// Compiling and loading. The "bytecode" is a marker byte and the Lua text the VM loads, or a
// zero byte and the syntax error; the VM only ever loads text, never precompiled chunks.
#include <cstdlib>
#include <cstring>
#include <string>

#include "layer.h"
#include "luacode.h"

#ifdef TESSALINE_LUAU_HAS_FRONTEND
#include "tessaline/luau/frontend.h"
#endif

using namespace tessaline::luau::rt;

namespace {

constexpr char kTextChunk = 'T';

char* make_block(char kind, const std::string& body, size_t* outsize) {
    size_t size = body.size() + 1;
    char* out = static_cast<char*>(std::malloc(size));
    if (!out) {
        *outsize = 0;
        return nullptr;
    }
    out[0] = kind;
    std::memcpy(out + 1, body.data(), body.size());
    *outsize = size;
    return out;
}

struct ReadOnce {
    const char* data;
    size_t size;
};

const char* read_once(lua_State*, void* ud, size_t* sz) {
    auto* r = static_cast<ReadOnce*>(ud);
    *sz = r->size;
    r->size = 0;
    return *sz ? r->data : nullptr;
}

} // namespace

char* luau_compile(const char* source, size_t size, lua_CompileOptions*, size_t* outsize) {
    size_t dummy = 0;
    if (!outsize) outsize = &dummy;
    try {
#ifdef TESSALINE_LUAU_HAS_FRONTEND
        tessaline::luau::Translation t = tessaline::luau::translate(std::string_view(source, size));
        if (!t.ok) {
            std::string text = ":";
            text += std::to_string(t.line);
            text += ": ";
            text += t.message;
            return make_block('\0', text, outsize);
        }
        return make_block(kTextChunk, t.lua, outsize);
#else
        return make_block(kTextChunk, std::string(source, size), outsize);
#endif
    } catch (const std::exception&) {
        return make_block('\0', ":0: out of memory", outsize);
    }
}

int luau_load(lua_State* L, const char* chunkname, const char* data, size_t size, int env) {
    if (env) env = abs_index(L, env);
    if (size == 0 || data[0] != kTextChunk) {
        char id[LUA_IDSIZE];
        // Name the chunk as the VM does in its own messages: "=name" is shown as "name".
        if (chunkname[0] == '=' || chunkname[0] == '@')
            std::snprintf(id, sizeof id, "%s", chunkname + 1);
        else
            std::snprintf(id, sizeof id, "[string \"%s\"]", chunkname);
        if (size > 0 && data[0] == '\0')
            lua_pushfstringL(L, "%s%.*s", id, int(size - 1), data + 1);
        else
            lua_pushfstringL(L, "%s: bytecode is not a compiled script", id);
        return 1;
    }
    ReadOnce reader{data + 1, size - 1};
    int status = l52_lua_load(L, read_once, &reader, chunkname, "t");
    if (status != l52::OK) return 1;
    // The chunk's only upvalue is its environment: the thread's own globals, or the given table.
    if (env)
        l52_lua_pushvalue(L, env);
    else
        push_globals(L);
    l52_lua_setupvalue(L, -2, 1);
    return 0;
}
