// Source to bytecode block (see bytecode.h), allocated with malloc.
#pragma once

#include <cstddef>

namespace tessaline::luau::vm {

// opt_level 0 computes expressions as written; 1 and up fold constants.
char* compile_source(const char* source, std::size_t size, int opt_level, std::size_t* outsize);

} // namespace tessaline::luau::vm
