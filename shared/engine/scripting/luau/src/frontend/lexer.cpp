/*
 * Turns Luau source text into a flat list of tokens, words those tokens for error messages, and
 * decodes the bodies of string literals. Scanning starts in tokenize, which loops over next until
 * Eof; next chooses by the first character and passes longer forms to helper scanners. They share
 * one cursor, which also counts lines, and a stack of open braces that tells the end of an
 * interpolated expression from an ordinary closing brace. Scanned strings keep their raw text:
 * escapes are only skipped over here, and are resolved or rejected when decode_quoted or
 * decode_long is run on a body.
 */
#include "lexer.h"

#include <cstring>

namespace tessaline::luau::detail {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    // OR-ing with a space sets bit 0x20, which folds 'A'..'F' onto 'a'..'f', so one range test
    // covers both cases.
    return is_digit(c) || ((c | ' ') >= 'a' && (c | ' ') <= 'f');
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The order must match the Tok enumerators from Tok::And on: reserved turns an index here into a
// token kind, and describe turns the kind back into the word. Insert or move a word in both places
// together.
constexpr const char* kReserved[] = {
    "and",   "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "if",   "in",
    "local", "nil",   "not", "or",   "repeat", "return", "then",  "true", "until",    "while"};

Tok reserved(std::string_view name) {
    // Reserved words are 2 to 8 letters; a quick length filter keeps names cheap.
    if (name.size() < 2 || name.size() > 8) return Tok::Name;
    int n = int(sizeof(kReserved) / sizeof(kReserved[0]));
    // A match at index i becomes the enumerator i places after Tok::And, so "and" gives Tok::And
    // itself and "break" the one after it.
    for (int i = 0; i < n; ++i)
        if (name == kReserved[i]) return Tok(int(Tok::And) + i);
    return Tok::Name;
}

// What an open '{' belongs to: Normal for a brace in code, Interp for one that opened an
// expression inside a backtick string.
enum class Brace : std::uint8_t { Normal, Interp };

// A single pass over the source, which is viewed and not copied, so the text must stay alive while
// the lexer runs.
class Lexer {
public:
    explicit Lexer(std::string_view src) : s_(src) {}

    // The Eof token is pushed before the loop stops, so the result is never empty and its last
    // element is always Eof.
    std::vector<Token> run() {
        std::vector<Token> out;
        // A guess of one token per four bytes to limit regrowth; a wrong guess costs only memory
        // or a reallocation.
        out.reserve(s_.size() / 4 + 1);
        for (;;) {
            Token t = next();
            out.push_back(t);
            if (t.type == Tok::Eof) break;
        }
        return out;
    }

private:
    std::string_view s_;
    size_t pos_ = 0;
    int line_ = 1;
    // Offset of the first byte of the current line. Columns are pos_ minus this, so they count
    // bytes from 0, while lines count from 1.
    size_t line_start_ = 0;
    // Innermost open brace last. Each '{' token pushes and each '}' pops, so nested tables and
    // nested interpolated strings unwind in order.
    std::vector<Brace> braces_;

    // Gives '\0' past the end, which looks the same as a real NUL byte in the source; code that
    // must tell them apart compares pos_ with the size, as next does.
    char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    // The only place that moves pos_. Every skipped byte has to pass through here, or line_ and
    // line_start_ fall out of step with the cursor. At the end of input it does nothing.
    void consume() {
        if (pos_ < s_.size()) {
            if (s_[pos_] == '\n') {
                ++line_;
                line_start_ = pos_ + 1;
            }
            ++pos_;
        }
    }

    Token make(Tok type, int line, int col, size_t from, size_t to) const {
        Token t;
        t.type = type;
        t.line = line;
        t.col = col;
        t.end_line = line_;
        t.text = s_.substr(from, to - from);
        return t;
    }
    Token single(Tok type, int n) {
        int line = line_, col = int(pos_ - line_start_);
        size_t from = pos_;
        for (int i = 0; i < n; ++i) consume();
        Token t = make(type, line, col, from, pos_);
        // Only plain one-character tokens carry ch; for operators of two or three characters the
        // kind says it all.
        if (type == Tok::Char) t.ch = s_[from];
        return t;
    }

    // After the opening '[' or ']': the number of '=' when the bracket repeats,
    // otherwise -1 - count.
    int skip_separator() {
        char start = peek();
        consume();
        int count = 0;
        while (peek() == '=') {
            consume();
            ++count;
        }
        // The second bracket is left unconsumed. "[==[" gives 2, "[x" gives -1 and "[=x" gives -2,
        // so a result of 0 or more means a real long bracket.
        return peek() == start ? count : -count - 1;
    }

    // At the second '[' of an opening long bracket.
    Token long_string(int line, int col, size_t from, int sep, Tok ok, Tok broken) {
        consume();
        size_t body = pos_;
        while (pos_ < s_.size() && peek() != '\0') {
            if (peek() == ']') {
                size_t close = pos_;
                // On a mismatch the cursor rests on the character after the '=' run, which may
                // itself be the ']' that starts the true close. In "]=]]" at level 0 the first try
                // counts 1, and the second, starting at the next ']', counts 0 and matches.
                if (skip_separator() == sep) {
                    consume();
                    Token t = make(ok, line, col, from, pos_);
                    // The text is narrowed to what lies between the brackets. A line break right
                    // after the opening one is still in it; decode_long drops that.
                    t.text = s_.substr(body, close - body);
                    return t;
                }
            } else {
                consume();
            }
        }
        return make(broken, line, col, from, pos_);
    }

    // Steps over one escape without checking it, so that an escaped quote or line break does not
    // end the string. CR LF counts as one escaped break, and at a NUL or the end nothing more is
    // consumed, which lets the caller's loop see it and stop.
    void backslash() {
        consume();
        switch (peek()) {
        case '\r':
            consume();
            if (peek() == '\n') consume();
            break;
        case '\0':
            break;
        case 'z':
            consume();
            while (is_space(peek())) consume();
            break;
        default:
            consume();
        }
    }

    Token quoted(int line, int col) {
        char delim = peek();
        size_t from = pos_;
        consume();
        size_t body = pos_;
        while (peek() != delim) {
            char c = peek();
            // The line break is not consumed, so scanning resumes at it and the following line is
            // read normally.
            if (c == '\0' || c == '\r' || c == '\n')
                return make(Tok::BrokenString, line, col, from, pos_);
            if (c == '\\')
                backslash();
            else
                consume();
        }
        size_t end = pos_;
        consume();
        Token t = make(Tok::String, line, col, from, pos_);
        // The quotes are cut off but escapes stay as written; the body is the form decode_quoted
        // expects.
        t.text = s_.substr(body, end - body);
        return t;
    }

    // From just after '`' or the closing '}' of an interpolated expression.
    Token interp_section(int line, int col, Tok open, Tok close) {
        size_t body = pos_;
        while (peek() != '`') {
            char c = peek();
            switch (c) {
            case '\0':
            case '\r':
            case '\n':
                return make(Tok::BrokenString, line, col, body, pos_);
            case '\\':
                if (peek(1) == 'u' && peek(2) == '{') {
                    consume();
                    consume();
                    consume();
                } else {
                    backslash();
                }
                break;
            case '{': {
                // Remembered so that next, on meeting the matching '}', returns to string scanning
                // instead of giving a brace token.
                braces_.push_back(Brace::Interp);
                if (peek(1) == '{') {
                    Token t = make(Tok::BrokenInterpDoubleBrace, line, col, body, pos_);
                    consume();
                    consume();
                    return t;
                }
                Token t = make(open, line, col, body, pos_);
                consume();
                return t;
            }
            default:
                consume();
            }
        }
        // `a{x}b{y}c` comes out as InterpBegin "a", x, InterpMid "b", y, InterpEnd "c", and `a`
        // alone as InterpSimple. The caller picks the open and close kinds according to whether
        // this is the first section.
        Token t = make(close, line, col, body, pos_);
        consume();
        return t;
    }

    // Deliberately greedy: it takes anything shaped like a number and does not validate it, so
    // "3abc" stays one token.
    Token number(int line, int col) {
        size_t from = pos_;
        do {
            consume();
        } while (is_digit(peek()) || peek() == '.' || peek() == '_');
        // A sign belongs to the number only when the exponent letter directly follows the leading
        // digits, dots and underscores. "1e+5" is one token, but in "0x1e+5" the 'x' comes first,
        // so it splits into "0x1e", "+" and "5".
        if (peek() == 'e' || peek() == 'E') {
            consume();
            if (peek() == '+' || peek() == '-') consume();
        }
        while (is_alpha(peek()) || is_digit(peek()) || peek() == '_') consume();
        return make(Tok::Number, line, col, from, pos_);
    }

    // The next token from pos_: whitespace and comments skipped, lines counted; malformed
    // strings, numbers and characters give broken tokens for the parser to report.
    Token next() {
        // Whitespace and finished comments continue the loop, so the start position, line and
        // column are taken afresh for each candidate token.
        for (;;) {
            char c = peek();
            int line = line_, col = int(pos_ - line_start_);
            size_t from = pos_;
            // A NUL byte is an unexpected character like any other, so nothing
            // after it is silently dropped.
            if (pos_ >= s_.size()) {
                Token t = make(Tok::Eof, line, col, pos_, pos_);
                return t;
            }
            switch (c) {
            case ' ':
            case '\t':
            case '\r':
            case '\n':
            case '\v':
            case '\f':
                consume();
                continue;
            case '-':
                if (peek(1) == '>') return single(Tok::Arrow, 2);
                if (peek(1) == '=') return single(Tok::SubAssign, 2);
                if (peek(1) == '-') {
                    consume();
                    consume();
                    if (peek() == '[') {
                        int sep = skip_separator();
                        // A finished block comment is scanned as a long string and its token
                        // thrown away. A negative result, as in "--[x" or "--[=x", means an
                        // ordinary comment running to the end of the line.
                        if (sep >= 0) {
                            Token t = long_string(line, col, from, sep, Tok::RawString,
                                                  Tok::BrokenComment);
                            if (t.type == Tok::BrokenComment) return t;
                            continue;
                        }
                    }
                    while (peek() != '\0' && peek() != '\r' && peek() != '\n') consume();
                    continue;
                }
                return single(Tok::Char, 1);
            case '[': {
                int sep = skip_separator();
                if (sep >= 0)
                    return long_string(line, col, from, sep, Tok::RawString, Tok::BrokenString);
                // skip_separator has already consumed the '[', so the token is built by hand;
                // single would take the following character instead.
                if (sep == -1) {
                    Token t = make(Tok::Char, line, col, from, pos_);
                    t.ch = '[';
                    return t;
                }
                // "[=" with no second '[' can't be an index or a table key, so the bracket and its
                // '=' run become one broken token.
                return make(Tok::BrokenString, line, col, from, pos_);
            }
            case '=':
                if (peek(1) == '=') return single(Tok::Eq, 2);
                // Leaving the switch means no longer form matched; the character then becomes a
                // plain Char token at the bottom of the loop.
                break;
            case '<':
                if (peek(1) == '=') return single(Tok::Le, 2);
                break;
            case '>':
                if (peek(1) == '=') return single(Tok::Ge, 2);
                break;
            case '~':
                if (peek(1) == '=') return single(Tok::Ne, 2);
                break;
            case '"':
            case '\'':
                return quoted(line, col);
            case '`':
                consume();
                return interp_section(line, col, Tok::InterpBegin, Tok::InterpSimple);
            case '.':
                if (peek(1) == '.') {
                    // The three-character forms are tested before "..", which would otherwise
                    // match their first two characters.
                    if (peek(2) == '.') return single(Tok::Dot3, 3);
                    if (peek(2) == '=') return single(Tok::ConcatAssign, 3);
                    return single(Tok::Concat, 2);
                }
                // A dot followed by a digit starts a number, as in ".5"; other single dots are
                // Char tokens.
                if (is_digit(peek(1))) return number(line, col);
                break;
            case '+':
                if (peek(1) == '=') return single(Tok::AddAssign, 2);
                break;
            case '/':
                if (peek(1) == '/') {
                    if (peek(2) == '=') return single(Tok::FloorDivAssign, 3);
                    return single(Tok::FloorDiv, 2);
                }
                if (peek(1) == '=') return single(Tok::DivAssign, 2);
                break;
            case '*':
                if (peek(1) == '=') return single(Tok::MulAssign, 2);
                break;
            case '%':
                if (peek(1) == '=') return single(Tok::ModAssign, 2);
                break;
            case '^':
                if (peek(1) == '=') return single(Tok::PowAssign, 2);
                break;
            case ':':
                if (peek(1) == ':') return single(Tok::DoubleColon, 2);
                break;
            case '{':
                // Ordinary braces are tracked as well, so that in `{f{1}}` the first '}' closes
                // the table and only the second resumes the string.
                braces_.push_back(Brace::Normal);
                break;
            case '}':
                // A '}' with nothing open is passed on as a plain Char token.
                if (!braces_.empty()) {
                    Brace top = braces_.back();
                    braces_.pop_back();
                    if (top == Brace::Interp) {
                        consume();
                        return interp_section(line, col, Tok::InterpMid, Tok::InterpEnd);
                    }
                }
                break;
            case '@':
                if (peek(1) == '[') return single(Tok::AttributeOpen, 2);
                {
                    consume();
                    size_t name = pos_;
                    if (is_alpha(peek()) || peek() == '_')
                        while (is_alpha(peek()) || is_digit(peek()) || peek() == '_') consume();
                    Token t = make(Tok::Attribute, line, col, from, pos_);
                    // The '@' is left out of the text, so "@native" gives "native" and a lone '@'
                    // gives an empty name.
                    t.text = s_.substr(name, pos_ - name);
                    return t;
                }
            default:
                if (is_digit(c)) return number(line, col);
                if (is_alpha(c) || c == '_') {
                    while (is_alpha(peek()) || is_digit(peek()) || peek() == '_') consume();
                    Token t = make(Tok::Name, line, col, from, pos_);
                    // Words are read whole before the lookup, so "ending" stays a name and is not
                    // split after "end".
                    t.type = reserved(t.text);
                    return t;
                }
                break;
            }
            return single(Tok::Char, 1);
        }
    }
};

// Valid only for characters that pass is_hex. 'F' folds to 'f', which gives 5 + 10 = 15.
unsigned hex_value(char c) {
    return is_digit(c) ? unsigned(c - '0') : unsigned((c | ' ') - 'a' + 10);
}

// Appends the one to four byte UTF-8 form of cp. 0x20AC takes the three-byte branch and gives E2
// 82 AC. Values from 0x110000 up return false with out unchanged; surrogates are not rejected and
// are encoded like other three-byte values.
bool append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        return false;
    }
    return true;
}

} // namespace

// The tokens are cut from source by position, and malformed input shows up as broken token kinds
// in the list, not as a failure of this call.
std::vector<Token> tokenize(std::string_view source) {
    return Lexer(source).run();
}

// A token kind as Luau's messages name it: "'then'", "identifier", "<eof>".
std::string describe(Tok type, char ch) {
    switch (type) {
    case Tok::Eof:
        return "<eof>";
    case Tok::Char:
        // A zero ch is spelled out, so the message doesn't contain a raw NUL byte.
        return ch ? std::string("'") + ch + "'" : "'\\0'";
    case Tok::Name:
        return "identifier";
    case Tok::Number:
        return "number";
    case Tok::String:
    case Tok::RawString:
        return "string";
    case Tok::InterpSimple:
        return "interpolated string";
    case Tok::InterpBegin:
        return "the beginning of an interpolated string";
    case Tok::InterpMid:
        return "the middle of an interpolated string";
    case Tok::InterpEnd:
        return "the end of an interpolated string";
    case Tok::BrokenString:
        return "malformed string";
    case Tok::BrokenComment:
        return "unfinished comment";
    case Tok::BrokenInterpDoubleBrace:
        return "'{{', which is invalid (did you mean '\\{'?)";
    case Tok::Attribute:
        return "attribute";
    case Tok::AttributeOpen:
        return "'@['";
    case Tok::Eq:
        return "'=='";
    case Tok::Ne:
        return "'~='";
    case Tok::Le:
        return "'<='";
    case Tok::Ge:
        return "'>='";
    case Tok::Concat:
        return "'..'";
    case Tok::Dot3:
        return "'...'";
    case Tok::Arrow:
        return "'->'";
    case Tok::DoubleColon:
        return "'::'";
    case Tok::FloorDiv:
        return "'//'";
    case Tok::AddAssign:
        return "'+='";
    case Tok::SubAssign:
        return "'-='";
    case Tok::MulAssign:
        return "'*='";
    case Tok::DivAssign:
        return "'/='";
    case Tok::FloorDivAssign:
        return "'//='";
    case Tok::ModAssign:
        return "'%='";
    case Tok::PowAssign:
        return "'^='";
    case Tok::ConcatAssign:
        return "'..='";
    default:
        break;
    }
    // Everything without a case above is taken to be a reserved word and used as an index into the
    // table. A new token kind outside that run needs its own case, or the index falls outside
    // kReserved.
    return std::string("'") + kReserved[int(type) - int(Tok::And)] + "'";
}

// Quotes the token's own text where it has some, with the delimiters it had in the source: an
// InterpMid "b" reads as }b{. Escapes appear as written. Other kinds fall back to the wording by
// kind.
std::string describe(const Token& t) {
    std::string body(t.text);
    switch (t.type) {
    case Tok::Name:
    case Tok::Number:
        return "'" + body + "'";
    case Tok::Attribute:
        return "'" + body + "'";
    case Tok::String:
    case Tok::RawString:
        return "\"" + body + "\"";
    case Tok::InterpSimple:
        return "`" + body + "`";
    case Tok::InterpBegin:
        return "`" + body + "{";
    case Tok::InterpMid:
        return "}" + body + "{";
    case Tok::InterpEnd:
        return "}" + body + "`";
    default:
        return describe(t.type, t.ch);
    }
}

// The body's escapes as Luau reads them: named letters, \x, \z, \u{...}, decimal bytes and
// escaped line breaks; false at the first malformed one.
bool decode_quoted(std::string_view d, std::string& out) {
    out.clear();
    out.reserve(d.size());
    size_t n = d.size();
    for (size_t i = 0; i < n;) {
        if (d[i] != '\\') {
            out += d[i++];
            continue;
        }
        if (i + 1 == n) return false;
        char e = d[i + 1];
        // From here i is past both the backslash and the escape letter, so each case handles only
        // what follows them.
        i += 2;
        switch (e) {
        case '\n':
            out += '\n';
            break;
        case '\r':
            out += '\n';
            // An escaped CR LF pair gives a single '\n', as an escaped lone CR or LF does.
            if (i < n && d[i] == '\n') ++i;
            break;
        case '\0':
            return false;
        case 'x': {
            if (i + 2 > n || !is_hex(d[i]) || !is_hex(d[i + 1])) return false;
            // \x41 gives 4 * 16 + 1 = 65, the letter 'A'. Exactly two digits are required.
            out += char(hex_value(d[i]) * 16 + hex_value(d[i + 1]));
            i += 2;
            break;
        }
        case 'z':
            while (i < n && is_space(d[i])) ++i;
            break;
        case 'u': {
            // The shortest valid form is a '{', one digit and a '}', so at least three characters
            // must remain; this also keeps the read after the '{' in range.
            if (i + 3 > n || d[i] != '{') return false;
            ++i;
            if (d[i] == '}') return false;
            std::uint32_t code = 0;
            for (int j = 0; j < 16; ++j) {
                if (i == n) return false;
                if (d[i] == '}') break;
                if (!is_hex(d[i])) return false;
                code = code * 16 + hex_value(d[i]);
                ++i;
            }
            if (i == n || d[i] != '}') return false;
            ++i;
            if (!append_utf8(out, code)) return false;
            break;
        }
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'v':
            out += '\v';
            break;
        default:
            if (is_digit(e)) {
                unsigned code = unsigned(e - '0');
                // Takes at most two more digits after the first, so \0651 is byte 65 followed by
                // the character '1'. \300 is rejected, since a byte ends at 255.
                for (int j = 0; j < 2 && i < n && is_digit(d[i]); ++j)
                    code = code * 10 + unsigned(d[i++] - '0');
                if (code > 255) return false;
                out += char(code);
            } else {
                out += e; // Luau keeps unknown escapes as the character itself
            }
        }
    }
    return true;
}

// Long strings have no escapes; only line breaks change. One break right after the opening bracket
// is dropped and each CR LF becomes '\n', so CR LF, a, CR LF, b gives "a\nb". A CR without an LF
// is kept as it is.
std::string decode_long(std::string_view d) {
    size_t i = 0;
    if (d.size() >= 2 && d[0] == '\r' && d[1] == '\n')
        i = 2;
    else if (!d.empty() && d[0] == '\n')
        i = 1;
    std::string out;
    out.reserve(d.size() - i);
    for (; i < d.size(); ++i) {
        if (d[i] == '\r' && i + 1 < d.size() && d[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else {
            out += d[i];
        }
    }
    return out;
}

} // namespace tessaline::luau::detail
