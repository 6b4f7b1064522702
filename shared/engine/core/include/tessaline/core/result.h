// Result<T>: a value or a complete, ready-to-show error message.
//
// Accessing the wrong alternative throws std::bad_variant_access; callers test
// the result first. Expected failures never travel as exceptions.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tessaline {

template <class T> class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}

    static Result err(std::string message) { return Result(Error{std::move(message)}); }

    explicit operator bool() const { return v_.index() == 0; }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }

    std::string& error() { return std::get<1>(v_).message; }
    const std::string& error() const { return std::get<1>(v_).message; }

private:
    struct Error {
        std::string message;
    };
    explicit Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    std::variant<T, Error> v_;
};

} // namespace tessaline
