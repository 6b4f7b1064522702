// Luau's compiler entry point.
#pragma once

#include <stddef.h>

#define LUACODE_API extern

typedef struct lua_CompileOptions lua_CompileOptions;

struct lua_CompileOptions {
    int optimizationLevel; // 0 to 2
    int debugLevel;        // 0 to 2
    int typeInfoLevel;
    int coverageLevel;
    const char* vectorLib;
    const char* vectorCtor;
    const char* vectorType;
    const char* const* mutableGlobals;
    const char* const* userdataTypes;
    const char* const* librariesWithKnownMembers;
    void* libraryMemberTypeCb;
    void* libraryMemberConstantCb;
    const char* const* disabledBuiltins;
};

// Compiles the source into a block for luau_load, allocated with malloc (the caller frees it).
// A syntax error is carried in the block and reported by luau_load as "chunkname:line: message".
LUACODE_API char* luau_compile(const char* source, size_t size, lua_CompileOptions* options,
                               size_t* outsize);
