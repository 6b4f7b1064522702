// Luau parser: tokens to the syntax tree, stopping at the first error with
// Luau's message and line.
#pragma once

#include "ast.h"
#include "lexer.h"

#include <string>
#include <string_view>

namespace tessaline::luau::detail {

struct SyntaxError {
    int line;
    std::string message;
};

struct Chunk {
    Block body;
    int last_line; // line of the end of input
};

// Throws SyntaxError.
Chunk parse(std::string_view source, Arena& arena);

} // namespace tessaline::luau::detail
