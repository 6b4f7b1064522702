// Pieces of the JSON library for code that writes or reads JSON text without building a
// whole tree: the writer's number form and layout, and a reader that walks a document with
// the parser's own grammar and limits.
#pragma once

#include "tessaline/serialization/json.h"

#include <memory>
#include <string>
#include <string_view>

namespace tessaline::json {
class Parser;
}

namespace tessaline::json::detail {

// Appends d as the JSON writer prints a number ("null" when it is not finite).
void write_number(std::string& out, double d, bool is_float);

// A line feed and the indentation of the pretty layout's level.
void new_line(std::string& out, int level);

// A callable taken by reference, for the reader's callbacks.
template <class Signature> class FunctionRef;
template <class R, class... Args> class FunctionRef<R(Args...)> {
public:
    template <class F>
    FunctionRef(F& f)
        : object_(&f),
          call_([](void* o, Args... args) -> R { return (*static_cast<F*>(o))(args...); }) {}
    R operator()(Args... args) const { return call_(object_, args...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// Walks one JSON text. Each call gives false when the text has a JSON error there (error()
// then tells it, as parse would) or when a callback gave false, and the walk is over then.
class Reader {
public:
    explicit Reader(std::string_view text);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The first byte of the value that comes next (0 at the end of the text).
    char peek();
    // The object that comes next, as a value at the given depth; member(key) must read the
    // member's value, at depth + 1, through this reader. The key is good until then.
    bool object(int depth, FunctionRef<bool(std::string_view)> member);
    // The array that comes next; element() must read one element, at depth + 1.
    bool array(int depth, FunctionRef<bool()> element);
    // The whole value that comes next; good until drop(). Null on a JSON error.
    const Value* value(int depth);
    // The whole value that comes next, kept only when it is a number.
    bool number(int depth, double& number, bool& is_number);
    // Frees the values read so far.
    void drop();
    // Only white space is left.
    bool at_end();
    const std::string& error() const;

private:
    std::unique_ptr<Parser> parser_;
};

} // namespace tessaline::json::detail
