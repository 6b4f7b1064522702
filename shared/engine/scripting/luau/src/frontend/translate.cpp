/*
 * Turns Luau source into Lua text by parsing, then emitting; a syntax error becomes a line and
 * message in the result, other exceptions pass through.
 */
#include "tessaline/luau/frontend.h"

#include "emitter.h"
#include "parser.h"

namespace tessaline::luau {

Translation translate(std::string_view luau_source) {
    Translation t;
    try {
        detail::Arena arena;
        detail::Chunk chunk = detail::parse(luau_source, arena);
        t.lua = detail::emit_lua(chunk);
        t.ok = true;
    } catch (const detail::SyntaxError& e) {
        t.line = e.line;
        t.message = e.message;
    }
    return t;
}

} // namespace tessaline::luau
