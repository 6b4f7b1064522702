// Luau tokens. The whole source is tokenised up front; malformed pieces become
// "broken" tokens that the parser reports where it meets them, as Luau does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::luau::detail {

enum class Tok : std::uint8_t {
    Eof,
    Char, // any single-character token, in Token::ch
    Name,
    Number,
    String,    // quoted; text is the raw body between the quotes
    RawString, // long bracket string; text is the raw body
    InterpSimple,
    InterpBegin,
    InterpMid,
    InterpEnd,
    BrokenString,
    BrokenComment,
    BrokenInterpDoubleBrace,
    Attribute,     // @name; text is the name
    AttributeOpen, // @[
    Eq,
    Ne,
    Le,
    Ge,
    Concat,
    Dot3,
    Arrow,
    DoubleColon,
    FloorDiv,
    AddAssign,
    SubAssign,
    MulAssign,
    DivAssign,
    FloorDivAssign,
    ModAssign,
    PowAssign,
    ConcatAssign,
    // reserved words, in alphabetical order
    And,
    Break,
    Do,
    Else,
    Elseif,
    End,
    False,
    For,
    Function,
    If,
    In,
    Local,
    Nil,
    Not,
    Or,
    Repeat,
    Return,
    Then,
    True,
    Until,
    While,
};

struct Token {
    Tok type = Tok::Eof;
    char ch = 0;
    int line = 1;     // 1-based line of the first byte
    int col = 0;      // 0-based byte column of the first byte
    int end_line = 1; // line of the last byte
    std::string_view text;
};

// Tokens of the source, always ending with one Eof token.
std::vector<Token> tokenize(std::string_view source);

// The token as Luau's messages show it ("'end'", "<eof>", "'('", "\"abc\"").
std::string describe(const Token& t);
// A token kind alone, as in "Expected 'then'".
std::string describe(Tok type, char ch = 0);

// Decodes the escapes of a quoted or interpolated string body; false when an
// escape is malformed.
bool decode_quoted(std::string_view raw, std::string& out);
// The value of a long bracket string: first newline dropped, CRLF as LF.
std::string decode_long(std::string_view raw);

} // namespace tessaline::luau::detail
