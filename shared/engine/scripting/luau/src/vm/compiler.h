// Source to bytecode block (see bytecode.h), allocated with malloc.
#pragma once

#include <cstddef>

namespace tessaline::luau::vm {

char* compile_source(const char* source, std::size_t size, std::size_t* outsize);

} // namespace tessaline::luau::vm
