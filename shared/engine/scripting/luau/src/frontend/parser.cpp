/*
 * Turns Luau source into a statement and expression tree in one recursive descent over a token
 * array. Nodes and lists go into the caller's arena, while scopes, loops and functions are tracked
 * on stacks in the parser. Statement functions call the expression functions, and both call the
 * type functions, whose results are dropped after checking. Names are resolved as they are read,
 * so a local must be declared at exactly the point where it becomes visible. An error leaves by
 * throwing SyntaxError, with no recovery; the one kind held back until the end concerns until
 * conditions.
 */
#include "parser.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

namespace tessaline::luau::detail {

namespace {

// Highest value depth_ may reach: enter() accepts the 1000th level and throws on the 1001st.
// Raising it costs native stack, since each level may be several real calls.
constexpr int kRecursionLimit = 1000;
// Bounds the members of a single union or intersection. Those are read in a loop, where the
// recursion limit would not stop a long chain.
constexpr std::size_t kTypeLengthLimit = 1000;

// Error formatting lives out of line so the recursive parse functions keep small
// stack frames: nesting is bounded by a count, and the frames decide how much
// native stack that count costs.
[[noreturn, gnu::noinline]] void fail(int line, std::string message) {
    throw SyntaxError{line, std::move(message)};
}

// Only a Char token needs ch; callers pass 0 for other kinds. A null context leaves out the "when
// parsing" part.
[[noreturn, gnu::noinline]] void fail_expected(const Token& got, Tok type, char ch,
                                               const char* context) {
    std::string m = "Expected " + describe(type, ch);
    if (context) m += std::string(" when parsing ") + context;
    fail(got.line, m + ", got " + describe(got));
}

[[noreturn, gnu::noinline]] void fail_match(const Token& got, Tok type, char ch, const Token& open,
                                            const char* extra) {
    std::string m = "Expected " + describe(type, ch) + " (to close " + describe(open.type, open.ch);
    // With both tokens on one line the line number would tell the reader nothing, so the column is
    // given instead. Token columns count from 0 and messages from 1.
    if (got.line == open.line)
        m += " at column " + std::to_string(open.col + 1);
    else
        m += " at line " + std::to_string(open.line);
    fail(got.line, m + "), got " + describe(got) + extra);
}

[[noreturn, gnu::noinline]] void fail_name(const Token& got, const char* context) {
    if (context)
        fail(got.line,
             std::string("Expected identifier when parsing ") + context + ", got " + describe(got));
    fail(got.line, "Expected identifier, got " + describe(got));
}

[[noreturn, gnu::noinline]] void fail_depth(const Token& at, const char* context) {
    fail(at.line, std::string("Exceeded allowed recursion depth; simplify your ") + context +
                      " to make the code compile");
}

[[noreturn, gnu::noinline]] void fail_with(const Token& at, const char* before, const char* after) {
    fail(at.line, std::string(before) + describe(at) + after);
}

// An operator is taken when its left value is greater than the current limit, and its right value
// becomes the limit for its right operand. Equal values group to the left; a right value below the
// left one groups to the right.
struct Priority {
    int left, right;
};

// With Sub at {6, 6}, a - b - c reads b under limit 6, the second '-' does not exceed it, and the
// result is (a - b) - c. With Pow at {10, 9}, a ^ b ^ c reads b under limit 9, the second '^' does
// exceed it, and the result is a ^ (b ^ c).
Priority priority(BinOp op) {
    switch (op) {
    case BinOp::Add:
    case BinOp::Sub:
        return {6, 6};
    case BinOp::Mul:
    case BinOp::Div:
    case BinOp::FloorDiv:
    case BinOp::Mod:
        return {7, 7};
    case BinOp::Pow:
        return {10, 9};
    case BinOp::Concat:
        return {5, 4};
    case BinOp::And:
        return {2, 2};
    case BinOp::Or:
        return {1, 1};
    // The six comparison operators land here, binding tighter than 'and' and looser than '..'.
    default:
        return {3, 3};
    }
}
// Lies between the multiplicative operators at 7 and '^' at 10, so -a * b is (-a) * b while -a ^ b
// is -(a ^ b).
constexpr int kUnaryPriority = 8;

// The binary operator a token spells (compound-assignment tokens are not operators), or none.
std::optional<BinOp> binary_op(const Token& t) {
    switch (t.type) {
    case Tok::Char:
        switch (t.ch) {
        case '+':
            return BinOp::Add;
        case '-':
            return BinOp::Sub;
        case '*':
            return BinOp::Mul;
        case '/':
            return BinOp::Div;
        case '%':
            return BinOp::Mod;
        case '^':
            return BinOp::Pow;
        case '<':
            return BinOp::Lt;
        case '>':
            return BinOp::Gt;
        default:
            return std::nullopt;
        }
    case Tok::FloorDiv:
        return BinOp::FloorDiv;
    case Tok::Concat:
        return BinOp::Concat;
    case Tok::Eq:
        return BinOp::Eq;
    case Tok::Ne:
        return BinOp::Ne;
    case Tok::Le:
        return BinOp::Le;
    case Tok::Ge:
        return BinOp::Ge;
    case Tok::And:
        return BinOp::And;
    case Tok::Or:
        return BinOp::Or;
    default:
        return std::nullopt;
    }
}

// Maps a compound assignment token to the operator it applies. A none result tells parse_stat that
// the statement is something else.
std::optional<BinOp> compound_op(const Token& t) {
    switch (t.type) {
    case Tok::AddAssign:
        return BinOp::Add;
    case Tok::SubAssign:
        return BinOp::Sub;
    case Tok::MulAssign:
        return BinOp::Mul;
    case Tok::DivAssign:
        return BinOp::Div;
    case Tok::FloorDivAssign:
        return BinOp::FloorDiv;
    case Tok::ModAssign:
        return BinOp::Mod;
    case Tok::PowAssign:
        return BinOp::Pow;
    case Tok::ConcatAssign:
        return BinOp::Concat;
    default:
        return std::nullopt;
    }
}

// Luau's reading of a number token: '_' separators dropped, 0x and 0b as
// unsigned 64-bit integers (saturating), everything else as a decimal double.
std::optional<double> parse_number(std::string_view raw) {
    // from_chars would stop at an underscore, so the digits are copied without them first.
    std::string s;
    s.reserve(raw.size());
    for (char c : raw)
        if (c != '_') s += c;
    // Needs at least one character after the prefix. A bare "0x" goes on to the decimal path,
    // which stops at the 'x' and refuses it.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B' || s[1] == 'x' || s[1] == 'X')) {
        unsigned base = (s[1] == 'b' || s[1] == 'B') ? 2 : 16;
        std::uint64_t v = 0;
        bool overflow = false;
        for (size_t i = 2; i < s.size(); ++i) {
            char c = s[i];
            // Setting the 0x20 bit folds 'A' to 'F' onto 'a' to 'f', so one range test covers both
            // cases.
            unsigned d;
            if (c >= '0' && c <= '9')
                d = unsigned(c - '0');
            else if ((c | ' ') >= 'a' && (c | ' ') <= 'f')
                d = unsigned((c | ' ') - 'a' + 10);
            else
                return std::nullopt;
            // Refuses digits the base lacks, such as the 2 in 0b12, and also hex letters in a
            // binary number.
            if (d >= base) return std::nullopt;
            // Tests before multiplying whether v * base + d still fits. For base 16 and digit 15
            // the largest v that passes is 0x0FFFFFFFFFFFFFFF, which gives exactly the 64-bit
            // maximum. The loop continues after an overflow so that a bad digit further on still
            // makes the number malformed; the wrapped v is replaced below.
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
            v = v * base + d;
        }
        if (overflow) v = std::numeric_limits<std::uint64_t>::max();
        // Integers above 2^53 may be rounded here. The saturated maximum, 2^64 - 1, becomes 2^64
        // as a double.
        return double(v);
    }
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Comes before the range test because from_chars also reports how far it read when the value
    // is out of range; trailing characters make the token malformed either way.
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero, as strtod does.
        size_t e = s.find_first_of("eE");
        bool negative_exp = e != std::string::npos && e + 1 < s.size() && s[e + 1] == '-';
        v = negative_exp ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        // from_chars leaves its end at the start when nothing matches, so the length test above
        // catches every such case except an empty text, which is refused here.
        return std::nullopt;
    }
    return v;
}

// Holds the cursor and all the bookkeeping for one parse. The functions share a convention: each
// starts with the cursor on the first token of its construct, or just after a keyword its caller
// consumed, and leaves it on the first token it did not use.
class Parser {
public:
    // Token text is a view, so the characters behind it have to stay alive while the parser runs.
    // The arena is held by reference and must outlive the parser too.
    Parser(std::string_view src, Arena& arena) : toks_(tokenize(src)), a_(arena) {}

    // Meant to be called once per parser, as neither the cursor nor the stacks are reset.
    Chunk run() {
        // The main chunk is treated as a vararg function. Its entry has to exist before any
        // statement is parsed, because the tests for '...', break and continue read funcs_.back().
        funcs_.push_back({true, 0});
        Chunk c;
        c.body = parse_block();
        // parse_block also stops at a stray 'end', 'else' or 'until', and right after a return.
        // Without this test, whatever followed would be silently ignored.
        if (cur().type != Tok::Eof) fail_expected(cur(), Tok::Eof, 0, nullptr);
        c.last_line = cur().line;
        // Thrown only after the whole source has parsed, so an ordinary syntax error further down
        // is reported in preference to this one.
        if (deferred_) throw *deferred_;
        return c;
    }

private:
    // An open loop. The used flag is set by the first continue that targets it, and pop_loop gives
    // out the label only in that case.
    struct Loop {
        int label;
        bool used;
        int first_continue_line;
    };
    // A function being parsed. Its loop_base hides the loops of enclosing functions, so a break
    // cannot reach out of a nested function.
    struct FuncCtx {
        bool vararg;
        std::size_t loop_base; // loops_ index where this function's loops start
    };
    // A declared local. prev is the decls_ index of the same-named local it hides, or -1 if there
    // was none.
    struct Decl {
        std::string_view name;
        int prev;
        // Unlike a decls_ index, an id is not reused when a scope closes, so a range of ids keeps
        // meaning the same locals.
        std::uint32_t id;
    };
    // Locals of a repeat body that a continue jumps over; the until condition
    // must not read them.
    struct RepeatCheck {
        // A half-open range: lo is covered and hi is not.
        std::uint32_t lo, hi;
        int continue_line;
    };

    // Not changed after construction, so a reference from cur() still means the same token after
    // next() moves on.
    std::vector<Token> toks_;
    std::size_t i_ = 0;
    Arena& a_;
    // Current nesting level, raised by enter(). Callers save it and put it back; a throw skips
    // that, which is harmless because the parse ends there.
    int depth_ = 0;
    // Incremented before use, so the first label is 1 and 0 is free to mean that a loop has no
    // continue.
    int labels_ = 0;
    std::vector<FuncCtx> funcs_;
    std::vector<Loop> loops_;
    std::vector<Decl> decls_;
    // Maps a name to the decls_ index of its innermost visible local. declare and close_scope must
    // keep it in step with decls_.
    std::unordered_map<std::string_view, int> visible_;
    std::uint32_t next_id_ = 0;
    // A stack, because an until condition may contain a function with a repeat loop of its own.
    std::vector<RepeatCheck> checks_;
    // Above zero while a type is being read. A typeof inside a type parses a real expression, and
    // name_expr uses this count to leave its names out of the until check.
    int in_type_ = 0;
    std::optional<SyntaxError> deferred_;
    Token suspect_; // an opener whose 'end' sat at a misleading column

    const Token& cur() const { return toks_[i_]; }
    // At the final token this gives that same token, so looking ahead stays within the array.
    const Token& ahead() const { return toks_[i_ + 1 < toks_.size() ? i_ + 1 : i_]; }
    // Stops at Eof, which keeps i_ valid however often an error path or loop calls it.
    void next() {
        if (toks_[i_].type != Tok::Eof) ++i_;
    }
    // Used to tell whether the current token starts on a new line, and to place errors about
    // something missing at the end of what came before. Gives 1 before any token is consumed.
    int prev_end_line() const { return i_ ? toks_[i_ - 1].end_line : 1; }
    bool is(char c) const { return cur().type == Tok::Char && cur().ch == c; }
    bool is(Tok t) const { return cur().type == t; }

    // Only raises the count; there is no matching leave. Code that calls it must restore depth_
    // from a saved copy, or run under a TypeScope, or siblings would add up as if nested.
    void enter(const char* context) {
        if (++depth_ > kRecursionLimit) fail_depth(cur(), context);
    }

    void expect(Tok t, const char* context) {
        if (!is(t)) fail_expected(cur(), t, 0, context);
        next();
    }
    void expect(char c, const char* context) {
        if (!is(c)) fail_expected(cur(), Tok::Char, c, context);
        next();
    }
    void expect_match(char c, const Token& open, const char* extra = "") {
        if (!is(c)) fail_match(cur(), Tok::Char, c, open, extra);
        next();
    }
    void expect_end(Tok t, const Token& open) {
        if (!is(t)) {
            // A suspect on or before the opener's line cannot explain what is missing inside it,
            // so it is left out of the message.
            if (suspect_.type != Tok::Eof && suspect_.line > open.line) {
                std::string extra = "; did you forget to close " +
                                    describe(suspect_.type, suspect_.ch) + " at line " +
                                    std::to_string(suspect_.line) + "?";
                fail_match(cur(), t, 0, open, extra.c_str());
            }
            fail_match(cur(), t, 0, open, "");
        }
        // Blocks that open and close on one line say nothing about indentation. A suspect gives
        // way only to an opener on a later line.
        if (cur().line != open.line && cur().col != open.col && suspect_.line < open.line)
            suspect_ = open;
        next();
    }

    // The returned view belongs to the token text, so it stays usable after the cursor moves on. A
    // null context gives the shorter message.
    std::string_view name(const char* context) {
        if (!is(Tok::Name)) fail_name(cur(), context);
        std::string_view n = cur().text;
        next();
        return n;
    }

    // ---- scopes

    void declare(std::string_view name) {
        // Links the new local to the one it hides. After two declarations of x the second Decl has
        // prev 0 and visible_ gives 1; closing the second puts 0 back. Repeating a name within one
        // scope works the same way.
        auto it = visible_.find(name);
        int prev = it == visible_.end() ? -1 : it->second;
        decls_.push_back({name, prev, next_id_++});
        visible_[name] = int(decls_.size() - 1);
    }
    // Removes locals until only mark of them are left, newest first. Another order would bring
    // back the wrong one when a name was declared more than once. d refers into decls_, so the pop
    // has to come last.
    void close_scope(std::size_t mark) {
        while (decls_.size() > mark) {
            const Decl& d = decls_.back();
            if (d.prev < 0)
                visible_.erase(d.name);
            else
                visible_[d.name] = d.prev;
            decls_.pop_back();
        }
    }

    // Builds the node from a token without consuming it; the caller calls next(). Resolution
    // happens now, against the locals visible at this point, and a name that finds none has local
    // set to false.
    NameExpr* name_expr(const Token& t) {
        auto* e = a_.make<NameExpr>();
        e->kind = EK::Name;
        e->line = t.line;
        e->name = t.text;
        auto it = visible_.find(t.text);
        e->local = it != visible_.end();
        // Active only while an until condition is being parsed, which includes functions written
        // inside it. Only the first offence is kept.
        if (e->local && !checks_.empty() && in_type_ == 0 && !deferred_) {
            std::uint32_t id = decls_[std::size_t(it->second)].id;
            // Locals declared inside the condition itself, such as parameters of a function there,
            // have ids from hi upward and so do not match.
            for (const RepeatCheck& c : checks_)
                if (id >= c.lo && id < c.hi) {
                    deferred_ =
                        SyntaxError{t.line, "Local " + std::string(t.text) +
                                                " used in the repeat..until condition is "
                                                "undefined because continue statement on line " +
                                                std::to_string(c.continue_line) + " jumps over it"};
                    break;
                }
        }
        return e;
    }

    // ---- statements

    bool block_follow() const {
        // These tokens end a block but are left for the caller, which knows which of them it
        // accepts.
        switch (cur().type) {
        case Tok::Eof:
        case Tok::Else:
        case Tok::Elseif:
        case Tok::End:
        case Tok::Until:
            return true;
        default:
            return false;
        }
    }

    // Gives the block its own scope. parse_repeat calls parse_statements directly instead, since
    // its condition must still see the body's locals.
    Block parse_block() {
        std::size_t mark = decls_.size();
        Block b = parse_statements(nullptr);
        close_scope(mark);
        return b;
    }

    // Filled in by parse_statements for a repeat body: where the first continue appears, and which
    // locals come after it. loop is an index rather than a pointer because loops_ may reallocate
    // while nested loops are pushed.
    struct RepeatBody {
        std::size_t loop;
        bool found = false;
        std::uint32_t wrap_from = 0;
        std::uint32_t lo = 0;
    };

    // Reads statements up to a closing token and leaves their locals in scope. rep is null except
    // for a repeat body.
    Block parse_statements(RepeatBody* rep) {
        std::vector<Stat*> stats;
        while (!block_follow()) {
            // Restored after each statement, so depth measures nesting and not the length of the
            // block.
            int saved = depth_;
            enter("block");
            Stat* s = parse_stat();
            depth_ = saved;
            if (is(';')) next();
            // Type aliases and type functions produce no node.
            if (!s) continue;
            stats.push_back(s);
            // True just after the first statement that contains a continue for this loop. In
            // "repeat local a = f() if a then continue end local b = g() until b", the if is
            // statement 1, so wrap_from is 1. In a fresh parse a has id 0, lo becomes 1 and b gets
            // id 1, so reading b in the condition is an error and reading a is not.
            if (rep && !rep->found && loops_[rep->loop].used) {
                rep->found = true;
                rep->wrap_from = std::uint32_t(stats.size() - 1);
                rep->lo = next_id_;
            }
            // Nothing may follow these in a block. The loop just stops, and the caller's test for
            // its closing token reports any statement that comes next.
            if (s->kind == SK::Return || s->kind == SK::Break || s->kind == SK::Continue) break;
        }
        // The vector is temporary, so the list is copied into the arena for the tree to keep.
        return Block{a_.copy(stats)};
    }

    // Makes an arena node and fills in the two fields shared by all statements. The kind must
    // match T, because later code picks its cast from it.
    template <class T> T* stat(SK kind, int line) {
        T* s = a_.make<T>();
        s->kind = kind;
        s->line = line;
        return s;
    }

    // One statement, dispatched on its first token; an expression that is not a call must be
    // followed by an assignment, else "Incomplete statement".
    Stat* parse_stat() {
        switch (cur().type) {
        case Tok::If:
            return parse_if();
        case Tok::While:
            return parse_while();
        case Tok::Do:
            return parse_do();
        case Tok::For:
            return parse_for();
        case Tok::Repeat:
            return parse_repeat();
        case Tok::Function:
            return parse_function_stat();
        case Tok::Local:
            return parse_local(false);
        case Tok::Return:
            return parse_return();
        case Tok::Break:
            return parse_jump(SK::Break);
        case Tok::Attribute:
        case Tok::AttributeOpen:
            // Attributes are checked and dropped; only a function or local function may follow.
            parse_attributes();
            if (is(Tok::Function)) return parse_function_stat();
            if (is(Tok::Local)) return parse_local(true);
            fail_with(
                cur(),
                "Expected 'function', 'local function', 'declare function' or a function type "
                "declaration after attribute, but got ",
                " instead");
        default:
            break;
        }
        // Remembered so that a bare one-token name can be told from a longer expression.
        std::size_t start = i_;
        Expr* e = parse_primary(true);
        if (e->kind == EK::Call) {
            auto* s = stat<CallStat>(SK::Call, e->line);
            s->call = e;
            return s;
        }
        // Tested before the contextual words below. Since 'type', 'export' and 'continue' are
        // ordinary names to the lexer, "continue = 1" is still an assignment, and "type(x)" has
        // already returned as a call.
        if (is(',') || is('=')) return parse_assignment(e);
        if (auto op = compound_op(cur())) return parse_compound(e, *op);
        // Exactly one token was consumed, so this is a plain name and may be a contextual keyword.
        if (e->kind == EK::Name && i_ == start + 1) {
            std::string_view n = static_cast<NameExpr*>(e)->name;
            if (n == "type") {
                parse_type_alias();
                return nullptr;
            }
            // The cursor is already past 'export', so the current token has to be the word 'type'.
            if (n == "export" && is(Tok::Name) && cur().text == "type") {
                next();
                parse_type_alias();
                return nullptr;
            }
            if (n == "continue") return parse_continue(e->line);
        }
        fail(e->line, "Incomplete statement: expected assignment or a function call");
    }

    Stat* parse_jump(SK kind) {
        int line = cur().line;
        next();
        // Equal sizes mean that the current function has no open loop. In a function written
        // inside a while loop, loop_base is 1 and loops_ holds 1 entry, so a break there is
        // refused.
        if (funcs_.back().loop_base == loops_.size())
            fail(line, "break statement must be inside a loop");
        auto* s = stat<JumpStat>(kind, line);
        s->label = 0;
        return s;
    }

    // Called with the word 'continue' already consumed, hence the line argument. Marks the
    // innermost loop as used, which is how the loop statement learns that it needs a label.
    Stat* parse_continue(int line) {
        if (funcs_.back().loop_base == loops_.size())
            fail(line, "continue statement must be inside a loop");
        Loop& loop = loops_.back();
        if (!loop.used) {
            loop.used = true;
            loop.first_continue_line = line;
        }
        auto* s = stat<JumpStat>(SK::Continue, line);
        s->label = loop.label;
        return s;
    }

    // Opens a loop for the body about to be parsed and gives its index in loops_. Each call needs
    // a pop_loop once the body is done.
    std::size_t push_loop() {
        loops_.push_back({++labels_, false, 0});
        return loops_.size() - 1;
    }
    // Gives the loop's label, or 0 if no continue targeted it. That is known only after the whole
    // body has been parsed.
    int pop_loop() {
        int label = loops_.back().used ? loops_.back().label : 0;
        loops_.pop_back();
        return label;
    }

    Stat* parse_if() {
        auto* s = stat<IfStat>(SK::If, cur().line);
        std::vector<Expr*> conds;
        std::vector<int> then_lines, elseif_lines;
        std::vector<Block> blocks;
        int saved = depth_;
        next();
        for (;;) {
            conds.push_back(parse_expr());
            // The closer is matched against the latest 'then' or 'else', not the 'if', so an error
            // points at the branch that was left open.
            Token match = cur();
            then_lines.push_back(match.line);
            expect(Tok::Then, "if statement");
            blocks.push_back(parse_block());
            if (is(Tok::Elseif)) {
                elseif_lines.push_back(cur().line);
                // Each elseif counts as one more level until the statement ends, so a long chain
                // runs into the recursion limit although it is read in a loop.
                enter("elseif");
                next();
                continue;
            }
            s->has_else = false;
            if (is(Tok::Else)) {
                s->has_else = true;
                s->else_line = cur().line;
                match = cur();
                next();
                s->otherwise = parse_block();
            }
            // Must be read before expect_end moves past the 'end'. The other block statements rely
            // on the same order.
            s->end_line = cur().line;
            expect_end(Tok::End, match);
            break;
        }
        depth_ = saved;
        // conds, then_lines and blocks have one entry per branch, in step; elseif_lines has one
        // fewer, and the else block is kept apart.
        s->conds = a_.copy(conds);
        s->then_lines = a_.copy(then_lines);
        s->elseif_lines = a_.copy(elseif_lines);
        s->blocks = a_.copy(blocks);
        return s;
    }

    Stat* parse_while() {
        auto* s = stat<WhileStat>(SK::While, cur().line);
        next();
        s->cond = parse_expr();
        // The 'do' token, not the 'while', is what a missing 'end' is reported against.
        Token match = cur();
        s->do_line = match.line;
        expect(Tok::Do, "while loop");
        push_loop();
        s->body = parse_block();
        s->label = pop_loop();
        s->end_line = cur().line;
        expect_end(Tok::End, match);
        return s;
    }

    Stat* parse_do() {
        auto* s = stat<DoStat>(SK::Do, cur().line);
        Token match = cur();
        next();
        s->body = parse_block();
        s->end_line = cur().line;
        expect_end(Tok::End, match);
        return s;
    }

    Stat* parse_repeat() {
        auto* s = stat<RepeatStat>(SK::Repeat, cur().line);
        Token match = cur();
        next();
        // Marks the scope here rather than in parse_block, because it has to stay open across the
        // condition.
        std::size_t mark = decls_.size();
        RepeatBody rep;
        rep.loop = push_loop();
        s->body = parse_statements(&rep);
        // pop_loop discards the loop entry, so the line is fetched first.
        int continue_line = loops_.back().first_continue_line;
        s->label = pop_loop();
        s->wrap_from = rep.wrap_from;
        s->until_line = cur().line;
        expect_end(Tok::Until, match);
        // Covers the locals declared after the statement holding the first continue, up to the end
        // of the body. The entry is removed as soon as the condition has been read, since those
        // locals matter nowhere else.
        if (s->label) checks_.push_back({rep.lo, next_id_, continue_line});
        s->cond = parse_expr();
        if (s->label) checks_.pop_back();
        close_scope(mark);
        return s;
    }

    // Reads a name with an optional type, which is dropped. It does not declare the name: callers
    // do that later, once any initial values have been parsed.
    Binding binding() {
        Binding b;
        b.line = cur().line;
        b.name = name("local name");
        if (is(':')) {
            next();
            parse_type();
        }
        return b;
    }

    // A numeric (for v = a, b[, c]) or generic (for a, b in ...) loop, told apart by the
    // token after the first name.
    Stat* parse_for() {
        int line = cur().line;
        next();
        Binding first = binding();
        if (is('=')) {
            auto* s = stat<NumForStat>(SK::NumFor, line);
            s->var = first;
            next();
            // The bounds and step are parsed before the loop variable is declared, so in "for i =
            // i, 10" the second i is an outer one.
            s->from = parse_expr();
            expect(',', "index range");
            s->to = parse_expr();
            s->step = nullptr;
            if (is(',')) {
                next();
                s->step = parse_expr();
            }
            Token match = cur();
            s->do_line = match.line;
            expect(Tok::Do, "for loop");
            // This scope holds only the loop variable; parse_block opens another inside it for the
            // body.
            std::size_t mark = decls_.size();
            push_loop();
            declare(first.name);
            s->body = parse_block();
            s->label = pop_loop();
            close_scope(mark);
            s->end_line = cur().line;
            expect_end(Tok::End, match);
            return s;
        }
        auto* s = stat<GenForStat>(SK::GenFor, line);
        std::vector<Binding> vars{first};
        while (is(',')) {
            next();
            vars.push_back(binding());
        }
        s->in_line = cur().line;
        expect(Tok::In, "for loop");
        s->exprs = a_.copy(parse_expr_list());
        Token match = cur();
        s->do_line = match.line;
        expect(Tok::Do, "for loop");
        std::size_t mark = decls_.size();
        push_loop();
        // Comes after the 'in' expressions, which therefore cannot see the loop variables.
        for (const Binding& b : vars) declare(b.name);
        s->vars = a_.copy(vars);
        s->body = parse_block();
        s->label = pop_loop();
        close_scope(mark);
        s->end_line = cur().line;
        expect_end(Tok::End, match);
        return s;
    }

    Stat* parse_function_stat() {
        auto* s = stat<FunctionStat>(SK::Function, cur().line);
        Token match = cur();
        next();
        if (!is(Tok::Name)) fail_name(cur(), "function name");
        // Resolved like any other name, so "function f()" assigns to a local f when one is
        // visible.
        Expr* target = name_expr(cur());
        next();
        int saved = depth_;
        // Wraps the target once per dot, so a.b.c becomes field c of (field b of a). Each dot
        // counts as a level because the tree gets deeper.
        while (is('.')) {
            next();
            auto* f = a_.make<FieldExpr>();
            f->kind = EK::Field;
            f->line = target->line;
            f->name_line = cur().line;
            f->name = name("field name");
            f->obj = target;
            target = f;
            enter("function name");
        }
        depth_ = saved;
        s->target = target;
        bool method = false;
        // A method name can only come last, as nothing looks for another '.' after it.
        if (is(':')) {
            next();
            s->method_line = cur().line;
            s->method = name("method name");
            method = true;
        }
        s->body = parse_body(method, match);
        return s;
    }

    Stat* parse_local(bool attributed) {
        Token local = cur();
        next();
        if (is(Tok::Function)) {
            auto* s = stat<LocalFunctionStat>(SK::LocalFunction, local.line);
            Token match = cur();
            // On a shared line, the column is taken from 'local'. An 'end' lined up under 'local'
            // then counts as properly placed and does not make this function a suspect in
            // expect_end.
            if (match.line == local.line) match.col = local.col;
            next();
            s->name.line = cur().line;
            s->name.name = name("variable name");
            // Declared before the body is parsed so the function can call itself. Ordinary locals
            // are declared after their values instead.
            declare(s->name.name);
            s->body = parse_body(false, match);
            return s;
        }
        if (attributed)
            fail_with(cur(), "Expected 'function' after local declaration with attribute, but got ",
                      " instead");
        auto* s = stat<LocalStat>(SK::Local, local.line);
        std::vector<Binding> names{binding()};
        while (is(',')) {
            next();
            names.push_back(binding());
        }
        if (is('=')) {
            next();
            s->values = a_.copy(parse_expr_list());
        }
        // Declared only now, so in "local x = x" the right-hand x is the outer one.
        for (const Binding& b : names) declare(b.name);
        s->names = a_.copy(names);
        return s;
    }

    Stat* parse_return() {
        auto* s = stat<ReturnStat>(SK::Return, cur().line);
        next();
        // A return with no values is recognised by a block end or a ';'. Anything else has to
        // start an expression.
        if (!block_follow() && !is(';')) s->values = a_.copy(parse_expr_list());
        return s;
    }

    // A parenthesised name is a Group node and is therefore not assignable, and neither is a call.
    static bool lvalue(const Expr* e) {
        return e->kind == EK::Name || e->kind == EK::Field || e->kind == EK::Index;
    }

    // Called with the first target already parsed and the cursor on ',' or '='. The numbers of
    // targets and values need not agree.
    Stat* parse_assignment(Expr* first) {
        if (!lvalue(first)) fail(first->line, "Assigned expression must be a variable or a field");
        auto* s = stat<AssignStat>(SK::Assign, first->line);
        std::vector<Expr*> targets{first};
        while (is(',')) {
            next();
            Expr* e = parse_primary(true);
            if (!lvalue(e)) fail(e->line, "Assigned expression must be a variable or a field");
            targets.push_back(e);
        }
        s->eq_line = cur().line;
        expect('=', "assignment");
        s->values = a_.copy(parse_expr_list());
        s->targets = a_.copy(targets);
        return s;
    }

    // Called with the cursor still on the operator token, whose line is recorded before it is
    // consumed. Takes one target and one value.
    Stat* parse_compound(Expr* target, BinOp op) {
        if (!lvalue(target))
            fail(target->line, "Assigned expression must be a variable or a field");
        auto* s = stat<CompoundStat>(SK::Compound, target->line);
        s->op = op;
        s->op_line = cur().line;
        s->target = target;
        next();
        s->value = parse_expr();
        s->end_line = prev_end_line();
        return s;
    }

    // Called after the word 'type' has been consumed. Adds no statement and declares no local.
    void parse_type_alias() {
        if (is(Tok::Function)) {
            // A type function runs in the type checker only; its body is parsed and dropped.
            Token match = cur();
            next();
            name("type function name");
            parse_body(false, match);
            return;
        }
        name("type name");
        // An alias may give its generic parameters defaults; functions may not.
        parse_generics(true);
        expect('=', "type alias");
        parse_type();
    }

    // Reads any run of @name and @[...] forms. Names are checked and arguments must parse, but
    // nothing is kept for the caller.
    void parse_attributes() {
        while (is(Tok::Attribute) || is(Tok::AttributeOpen)) {
            if (is(Tok::Attribute)) {
                check_attribute(cur());
                next();
                continue;
            }
            Token open = cur();
            next();
            for (;;) {
                if (!is(Tok::Name)) fail_name(cur(), "attribute");
                check_attribute(cur());
                next();
                if (is('(') || is('{') || is(Tok::String) || is(Tok::RawString)) {
                    // parse_call needs a callee to take a line from, so a placeholder name stands
                    // in and the resulting call is dropped.
                    auto* dummy = a_.make<NameExpr>();
                    dummy->kind = EK::Name;
                    dummy->line = cur().line;
                    parse_call(dummy, nullptr);
                }
                if (!is(',')) break;
                next();
            }
            expect_match(']', open);
        }
    }
    static void check_attribute(const Token& t) {
        if (t.text != "checked" && t.text != "native" && t.text != "deprecated")
            fail(t.line, "Invalid attribute '@" + std::string(t.text) + "'");
    }

    // A function's generics, parameters (typed, with a trailing ...), return type and body up
    // to the end that matches `match`; a method gets self as its first parameter.
    FuncBody* parse_body(bool method, const Token& match) {
        auto* b = a_.make<FuncBody>();
        b->method = method;
        // Type parameters are read before the '(' and without defaults.
        parse_generics(false);
        Token open = cur();
        b->open_line = open.line;
        expect('(', "function");
        std::vector<Binding> params;
        b->vararg = false;
        if (!is(')')) {
            for (;;) {
                // '...' ends the parameter list, so a ',' after it is reported as a missing ')'.
                if (is(Tok::Dot3)) {
                    next();
                    b->vararg = true;
                    if (is(':')) {
                        next();
                        // Tells a generic pack such as T... from a plain type by looking one token
                        // past the name.
                        if (is(Tok::Name) && ahead().type == Tok::Dot3) {
                            next();
                            next();
                        } else {
                            parse_type();
                        }
                    }
                    break;
                }
                params.push_back(binding());
                if (!is(',')) break;
                next();
            }
        }
        b->close_line = cur().line;
        expect_match(')', open);
        if (is(':') || is(Tok::Arrow)) {
            if (is(Tok::Arrow))
                fail(cur().line,
                     "Function return type annotations are written after ':' instead of '->'");
            next();
            parse_return_type();
        }
        // Pushed only once the header has been read. Recording the current number of loops keeps
        // break and continue in this body away from the loops around it.
        funcs_.push_back({b->vararg, loops_.size()});
        std::size_t mark = decls_.size();
        // self is declared in scope but not added to params; the method flag tells users of the
        // node that it exists.
        if (method) declare("self");
        for (const Binding& p : params) declare(p.name);
        b->params = a_.copy(params);
        b->body = parse_block();
        close_scope(mark);
        funcs_.pop_back();
        b->end_line = cur().line;
        expect_end(Tok::End, match);
        return b;
    }

    // ---- expressions

    std::vector<Expr*> parse_expr_list() {
        // Gives at least one expression, since parse_expr throws when none is there.
        std::vector<Expr*> list{parse_expr()};
        while (is(',')) {
            next();
            // Catches "f(a,)" with a clearer message than the expression parser would give.
            if (is(')')) fail(cur().line, "Expected expression after ',' but got ')' instead");
            list.push_back(parse_expr());
        }
        return list;
    }

    // The counterpart of stat() for expressions; kind must match T here too.
    template <class T> T* expr(EK kind, int line) {
        T* e = a_.make<T>();
        e->kind = kind;
        e->line = line;
        return e;
    }

    // Spots operators borrowed from other languages. It either throws or gives none, so callers
    // can ignore the result.
    std::optional<BinOp> confusable(int limit) {
        const Token& c = cur();
        if (c.type != Tok::Char || (c.ch != '&' && c.ch != '|' && c.ch != '!')) return std::nullopt;
        const Token& n = ahead();
        // The two characters must touch, so "& &" is not taken for "&&".
        bool adjacent = n.type == Tok::Char && n.line == c.line && n.col == c.col + 1;
        if (!adjacent) return std::nullopt;
        // Only a level that could have taken the real operator reports it. In "a + b && c" the
        // operand b is read under limit 6 and 'and' has 2, so it stays silent there; the outer
        // level, with limit 0, throws.
        if (c.ch == '&' && n.ch == '&' && priority(BinOp::And).left > limit)
            fail(c.line, "Unexpected '&&'; did you mean 'and'?");
        if (c.ch == '|' && n.ch == '|' && priority(BinOp::Or).left > limit)
            fail(c.line, "Unexpected '||'; did you mean 'or'?");
        if (c.ch == '!' && n.ch == '=' && priority(BinOp::Ne).left > limit)
            fail(c.line, "Unexpected '!='; did you mean '~='?");
        return std::nullopt;
    }

    // An expression by precedence climbing: a unary operator and its operand, or an operand
    // with an optional :: cast, then every binary operator whose left priority exceeds `limit`.
    Expr* parse_expr(int limit = 0) {
        int saved = depth_;
        enter("expression");
        Expr* e;
        std::optional<UnOp> uop;
        if (is(Tok::Not))
            uop = UnOp::Not;
        else if (is('-'))
            uop = UnOp::Neg;
        else if (is('#'))
            uop = UnOp::Len;
        else if (is('!'))
            fail(cur().line, "Unexpected '!'; did you mean 'not'?");
        if (uop) {
            int line = cur().line;
            next();
            auto* u = expr<UnaryExpr>(EK::Unary, line);
            u->op = *uop;
            // The high limit keeps everything looser than '^' out of the operand, so "not a == b"
            // is (not a) == b.
            u->operand = parse_expr(kUnaryPriority);
            e = u;
        } else {
            e = parse_assertion();
        }
        for (;;) {
            std::optional<BinOp> op = binary_op(cur());
            if (!op) {
                confusable(limit);
                break;
            }
            Priority p = priority(*op);
            // An operator too weak for this level is left for an outer call. In "a * b + c" the
            // operand b is read under limit 7, '+' has 6, and so it goes back to the caller, which
            // makes the sum.
            if (p.left <= limit) break;
            auto* b = expr<BinaryExpr>(EK::Binary, e->line);
            b->op = *op;
            b->op_line = cur().line;
            next();
            b->left = e;
            // For "a + b * c" the right operand is read under limit 6; '*' has 7, so b * c is
            // built inside it.
            b->right = parse_expr(p.right);
            e = b;
            // Each operator on this level adds to the depth, because the tree grows down its left
            // side. A very long sum therefore hits the limit even though it is read in a loop.
            enter("expression");
        }
        depth_ = saved;
        return e;
    }

    // The cast belongs to the operand, so "-x :: T" casts x before negating it. The type is
    // checked and dropped, and only one cast is accepted.
    Expr* parse_assertion() {
        Expr* e = parse_simple();
        if (is(Tok::DoubleColon)) {
            next();
            parse_type();
            // A cast is a single value, also over a call or '...'.
            if (e->kind == EK::Call || e->kind == EK::Vararg) {
                // A Group node marks that just one value is kept, as if the operand had been
                // written in parentheses.
                auto* g = expr<GroupExpr>(EK::Group, e->line);
                g->inner = e;
                g->close_line = prev_end_line();
                e = g;
            }
        }
        return e;
    }

    // A simple expression: a literal, table, function, if-then-else, interpolated string or
    // a primary expression with its suffixes (fields, indexes, calls, methods).
    Expr* parse_simple() {
        const Token& t = cur();
        switch (t.type) {
        case Tok::Nil:
        case Tok::True:
        case Tok::False: {
            EK k = t.type == Tok::Nil ? EK::Nil : t.type == Tok::True ? EK::True : EK::False;
            Expr* e = expr<Expr>(k, t.line);
            next();
            return e;
        }
        case Tok::Attribute:
        case Tok::AttributeOpen:
            parse_attributes();
            if (!is(Tok::Function))
                fail_with(cur(), "Expected 'function' declaration after attribute, but got ",
                          " instead");
            [[fallthrough]];
        case Tok::Function: {
            // Uses cur() rather than t, which still refers to the attribute when this case is
            // reached by falling through.
            auto* f = expr<FunctionExpr>(EK::Function, cur().line);
            Token match = cur();
            next();
            f->body = parse_body(false, match);
            return f;
        }
        case Tok::Number: {
            auto v = parse_number(t.text);
            if (!v) fail(t.line, "Malformed number");
            auto* n = expr<NumberExpr>(EK::Number, t.line);
            n->value = *v;
            next();
            return n;
        }
        case Tok::String:
        case Tok::RawString:
            return parse_string();
        case Tok::InterpSimple:
        case Tok::InterpBegin:
            return parse_interp();
        case Tok::BrokenString:
            fail(t.line, "Malformed string; did you forget to finish it?");
        case Tok::BrokenInterpDoubleBrace:
            fail(
                t.line,
                "Double braces are not permitted within interpolated strings; did you mean '\\{'?");
        case Tok::Dot3: {
            // Looks only at the innermost function, so one without '...' cannot use that of an
            // enclosing function.
            if (!funcs_.back().vararg)
                fail(t.line, "Cannot use '...' outside of a vararg function");
            Expr* e = expr<Expr>(EK::Vararg, t.line);
            next();
            return e;
        }
        case Tok::If:
            return parse_if_expr();
        default:
            // '{' is a plain Char token and cannot have a case of its own in this switch.
            if (is('{')) return parse_table();
            return parse_primary(false);
        }
    }

    Expr* parse_string() {
        const Token& t = cur();
        std::string value;
        if (t.type == Tok::RawString) {
            value = decode_long(t.text);
        } else if (!decode_quoted(t.text, value)) {
            fail(t.line, "String literal contains malformed escape sequence");
        }
        auto* s = expr<StringExpr>(EK::String, t.line);
        // value is a local string, so its bytes are copied into the arena before the node refers
        // to them.
        s->value = a_.copy(value);
        next();
        return s;
    }

    // Alternates text parts and expressions, beginning and ending with text. `a{x}b{y}c` gives the
    // parts a, b, c and the expressions x, y, so parts and part_lines have one entry more than
    // exprs.
    Expr* parse_interp() {
        auto* e = expr<InterpExpr>(EK::Interp, cur().line);
        std::vector<std::string_view> parts;
        std::vector<int> lines;
        std::vector<Expr*> exprs;
        std::string buf;
        for (;;) {
            Token t = cur();
            if (!decode_quoted(t.text, buf))
                fail(e->line, "Interpolated string literal contains malformed escape sequence");
            parts.push_back(a_.copy(buf));
            lines.push_back(t.line);
            next();
            if (t.type == Tok::InterpEnd || t.type == Tok::InterpSimple) break;
            // Another piece of text straight after the last one means that the braces were empty.
            if (is(Tok::InterpMid) || is(Tok::InterpEnd))
                fail(t.line, "Malformed interpolated string, expected expression inside '{}'");
            if (is(Tok::BrokenString))
                fail(t.line, "Malformed interpolated string; did you forget to add a '`'?");
            exprs.push_back(parse_expr());
            // The next text token is only looked at here; the following pass decodes and consumes
            // it.
            switch (cur().type) {
            case Tok::InterpBegin:
            case Tok::InterpMid:
            case Tok::InterpEnd:
                break;
            case Tok::BrokenInterpDoubleBrace:
                fail(t.line, "Double braces are not permitted within interpolated strings; did you "
                             "mean '\\{'?");
            case Tok::BrokenString:
                fail(t.line, "Malformed interpolated string; did you forget to add a '}'?");
            default:
                fail_with(cur(), "Malformed interpolated string, got ", "");
            }
        }
        e->parts = a_.copy(parts);
        e->part_lines = a_.copy(lines);
        e->exprs = a_.copy(exprs);
        return e;
    }

    // The else branch is required and there is no 'end'. lines holds one entry per 'then' and a
    // last one for the 'else', so it is one longer than conds and values.
    Expr* parse_if_expr() {
        auto* e = expr<IfElseExpr>(EK::IfElse, cur().line);
        std::vector<Expr*> conds, values;
        std::vector<int> lines;
        int saved = depth_;
        for (;;) {
            next(); // if / elseif
            conds.push_back(parse_expr());
            lines.push_back(cur().line);
            expect(Tok::Then, "if then else expression");
            values.push_back(parse_expr());
            if (is(Tok::Elseif)) {
                // The elseif token is left in place for the next() at the top of the loop. Each
                // one counts as a level until the expression ends.
                enter("expression");
                continue;
            }
            lines.push_back(cur().line);
            expect(Tok::Else, "if then else expression");
            e->otherwise = parse_expr();
            break;
        }
        depth_ = saved;
        e->conds = a_.copy(conds);
        e->values = a_.copy(values);
        e->lines = a_.copy(lines);
        return e;
    }

    // A table constructor: [k] = v, name = v and positional items, separated by , or ;.
    Expr* parse_table() {
        auto* e = expr<TableExpr>(EK::Table, cur().line);
        Token open = cur();
        next();
        std::vector<TableItem> items;
        while (!is('}')) {
            // Compared with the column of the next item to recognise a forgotten separator.
            int col = cur().col;
            TableItem it{};
            it.key_line = cur().line;
            if (is('[')) {
                Token bracket = cur();
                next();
                it.kind = TableItem::General;
                it.key = parse_expr();
                it.close_line = cur().line;
                expect_match(']', bracket);
                expect('=', "table field");
                it.value = parse_expr();
            } else if (is(Tok::Name) && ahead().type == Tok::Char && ahead().ch == '=') {
                it.kind = TableItem::Record;
                it.name = cur().text;
                next();
                expect('=', "table field");
                it.value = parse_expr();
            } else {
                it.kind = TableItem::List;
                it.value = parse_expr();
            }
            items.push_back(it);
            if (is(',') || is(';')) {
                next();
            } else if ((is('[') || is(Tok::Name)) && cur().col == col) {
                // The next item starts in the same column as the last one, which suggests one item
                // per line with a comma missing. Otherwise the loop ends and expect_match reports
                // the missing brace.
                fail(cur().line, "Expected ',' after table constructor element");
            } else if (!is('}')) {
                break;
            }
        }
        e->close_line = cur().line;
        expect_match('}', open);
        e->items = a_.copy(items);
        return e;
    }

    Expr* parse_prefix() {
        if (is('(')) {
            Token open = cur();
            next();
            // Parentheses are kept as a node because they matter later: parse_stat and lvalue look
            // at the kind, so "(f())" is not a call statement and "(a)" cannot be assigned to.
            auto* g = expr<GroupExpr>(EK::Group, open.line);
            g->inner = parse_expr();
            if (!is(')'))
                fail_match(cur(), Tok::Char, ')', open,
                           is('=') ? "; did you mean to use '{' when defining a table?" : "");
            g->close_line = cur().line;
            next();
            return g;
        }
        if (!is(Tok::Name)) fail_name(cur(), "expression");
        Expr* e = name_expr(cur());
        next();
        return e;
    }

    Expr* parse_primary(bool) {
        Expr* e = parse_prefix();
        int saved = depth_;
        // Each suffix wraps what was read so far, so a.b[c] is an Index around a Field around a
        // Name. The outermost node's kind is what parse_stat uses to recognise a call.
        for (;;) {
            if (is('.')) {
                next();
                auto* f = expr<FieldExpr>(EK::Field, e->line);
                f->name_line = cur().line;
                f->name = name(nullptr);
                f->obj = e;
                e = f;
            } else if (is('[')) {
                Token open = cur();
                next();
                auto* x = expr<IndexExpr>(EK::Index, e->line);
                x->obj = e;
                x->key = parse_expr();
                x->close_line = cur().line;
                expect_match(']', open);
                e = x;
            } else if (is(':')) {
                next();
                // Copied because the name is consumed before parse_call, which reads its text and
                // line.
                Token method = cur();
                name("method name");
                e = parse_call(e, &method);
            } else if (is('(') || is('{') || is(Tok::String) || is(Tok::RawString) ||
                       is(Tok::InterpBegin) || is(Tok::InterpSimple)) {
                e = parse_call(e, nullptr);
            } else {
                break;
            }
            // Every suffix deepens the tree by one node, so long chains count towards the limit.
            enter("expression");
        }
        depth_ = saved;
        return e;
    }

    // Called with the cursor on the arguments. method is null for a plain call.
    Expr* parse_call(Expr* fn, const Token* method) {
        auto* c = expr<CallExpr>(EK::Call, fn->line);
        c->fn = fn;
        if (method) {
            c->method = method->text;
            c->method_line = method->line;
        }
        // Holds for the table and string forms; the parenthesised form moves close_line to its
        // ')'.
        c->open_line = c->close_line = cur().line;
        if (is('(')) {
            // A '(' on a new line could continue this call or begin the next statement. It is
            // refused rather than guessed. '{' and string arguments may start on a new line.
            if (prev_end_line() != cur().line)
                fail(cur().line,
                     "Ambiguous syntax: this looks like an argument list for a function "
                     "call, but could also be a start of new statement; use ';' to "
                     "separate statements");
            Token open = cur();
            next();
            c->style = ArgStyle::Parens;
            if (!is(')')) c->args = a_.copy(parse_expr_list());
            c->close_line = cur().line;
            expect_match(')', open);
        } else if (is('{')) {
            c->style = ArgStyle::Table;
            c->args = a_.copy(std::vector<Expr*>{parse_table()});
        } else if (is(Tok::String) || is(Tok::RawString)) {
            c->style = ArgStyle::String;
            c->args = a_.copy(std::vector<Expr*>{parse_string()});
        } else if (is(Tok::InterpBegin) || is(Tok::InterpSimple)) {
            fail(cur().line, "Interpolated strings cannot be used alone to call a function. Wrap "
                             "this in parentheses.");
        } else if (method && cur().line != prev_end_line()) {
            fail(fn->line, "Expected function call arguments after '('");
        } else {
            // Reached only after a method name, since the other callers look for an argument token
            // before calling.
            fail(fn->line, "Expected '(', '{' or <string> when parsing function call, got " +
                               describe(cur()));
        }
        return c;
    }

    // ---- types: parsed completely, nothing kept

    struct TypeScope {
        Parser& p;
        int depth;
        // Saves the depth before any enter() in the scope. The destructor restores it on every
        // return path, so the type functions need no saved copy.
        explicit TypeScope(Parser& parser) : p(parser), depth(parser.depth_) { ++p.in_type_; }
        ~TypeScope() {
            --p.in_type_;
            p.depth_ = depth;
        }
    };

    // Matches both pack forms, ...T and T... .
    bool at_pack() const { return is(Tok::Dot3) || (is(Tok::Name) && ahead().type == Tok::Dot3); }
    void parse_pack() {
        // Call only when at_pack() holds: the second branch skips a name and its '...' without
        // looking at them.
        if (is(Tok::Dot3)) {
            next();
            parse_type();
        } else {
            next();
            next();
        }
    }

    void parse_type() {
        TypeScope scope(*this);
        int begin = cur().line;
        // A type may open with '|' or '&'. The first member is then left to the suffix loop.
        if (!is('|') && !is('&')) parse_simple_type(false);
        parse_type_suffix(begin);
    }

    // Reads what may follow a first type: '|' and '&' members and '?' marks. begin is the line
    // where the type started, used for the error about mixing.
    void parse_type_suffix(int begin) {
        bool is_union = false, is_intersection = false, optional = false;
        std::size_t parts = 1;
        for (;;) {
            if (is('|')) {
                next();
                parse_simple_type(false);
                is_union = true;
            } else if (is('?')) {
                next();
                // '?' counts as a union with nil, so "A? & B" is refused as a mix.
                is_union = optional = true;
            } else if (is('&')) {
                next();
                parse_simple_type(false);
                is_intersection = true;
            } else if (is(Tok::Dot3)) {
                fail(cur().line, "Unexpected '...' after type annotation");
            } else {
                break;
            }
            // parts starts at 1 for the type already read. A '?' anywhere in the chain allows one
            // part more.
            if (++parts > kTypeLengthLimit + (optional ? 1 : 0))
                fail(prev_end_line(), "Exceeded allowed type length; simplify your type annotation "
                                      "to make the code compile");
        }
        if (is_union && is_intersection)
            fail(begin, "Mixing union and intersection types is not allowed; consider wrapping in "
                        "parentheses.");
    }

    // Gives true when what it read is a type pack rather than a type.
    bool parse_simple_type(bool allow_pack) {
        TypeScope scope(*this);
        // Every nested type comes through here, which bounds the recursion of type annotations.
        enter("type annotation");
        const Token& t = cur();
        switch (t.type) {
        case Tok::Nil:
        case Tok::True:
        case Tok::False:
            next();
            return false;
        case Tok::String:
            parse_string_type();
            return false;
        case Tok::RawString:
            next();
            return false;
        case Tok::InterpBegin:
        case Tok::InterpSimple:
            fail(t.line, "Interpolated string literals cannot be used as types");
        case Tok::BrokenString:
            fail(t.line, "Malformed string; did you forget to finish it?");
        case Tok::Function:
            fail(t.line,
                 "Using 'function' as a type annotation is not supported, consider replacing "
                 "with a function type annotation e.g. '(...any) -> ...any'");
        case Tok::Attribute:
        case Tok::AttributeOpen:
            parse_attributes();
            return parse_function_type(allow_pack);
        case Tok::Name:
            parse_named_type();
            return false;
        default:
            break;
        }
        if (is('{')) {
            parse_table_type();
            return false;
        }
        if (is('(') || is('<')) return parse_function_type(allow_pack);
        // Reported on the line where the type was expected, not on that of the next token, which
        // may be far below.
        fail(prev_end_line(), "Expected type, got " + describe(t));
    }

    // A string singleton type (the current token); its escapes must decode.
    void parse_string_type() {
        const Token& t = cur();
        std::string buf;
        if (!decode_quoted(t.text, buf))
            fail(t.line, "String literal contains malformed escape sequence");
        next();
    }

    // A named type from the current name: A, A.B or typeof(expression), then its type
    // arguments; a pack (A...) is refused here.
    void parse_named_type() {
        std::string_view n = cur().text;
        next();
        if (is('.')) {
            next();
            name(nullptr);
        } else if (is(Tok::Dot3)) {
            fail(cur().line,
                 "Unexpected '...' after type name; type pack is not allowed in this context");
        } else if (n == "typeof") {
            Token open = cur();
            expect('(', "typeof type");
            parse_expr();
            expect_match(')', open);
            return;
        }
        if (is('<')) parse_type_params();
    }

    // Type arguments <T, U...> after a type name; a lone '<>' is allowed.
    void parse_type_params() {
        Token open = cur();
        next();
        bool first = true;
        for (;;) {
            if (at_pack()) {
                parse_pack();
            } else if (is('(')) {
                int begin = cur().line;
                // Inside <...> a '(' may open a pack such as (A, B). Only a type can have '|', '&'
                // or '?' after it, so the suffix is skipped for a pack.
                if (!parse_simple_type(true)) parse_type_suffix(begin);
            } else if (is('>') && first) {
                break;
            } else {
                parse_type();
            }
            first = false;
            if (!is(',')) break;
            next();
        }
        expect_match('>', open);
    }

    // What was found between parentheses: how many plain types, whether any had a "name:" label,
    // and whether a pack ended the list. The pack is not counted.
    struct TypeList {
        std::size_t count = 0;
        bool names = false, pack = false;
    };
    TypeList parse_type_list() {
        TypeList l;
        for (;;) {
            if (at_pack()) {
                parse_pack();
                l.pack = true;
                // A pack must come last. Returning at once leaves a following ',' for the caller
                // to refuse.
                return l;
            }
            // Skips a parameter label; in (x: A, y: B) the words x and y are only labels.
            if (is(Tok::Name) && ahead().type == Tok::Char && ahead().ch == ':') {
                l.names = true;
                next();
                next();
            }
            parse_type();
            ++l.count;
            if (!is(',')) break;
            next();
            if (is(')')) fail(cur().line, "Expected type after ',' but got ')' instead");
        }
        return l;
    }

    bool parse_function_type(bool allow_pack) {
        TypeScope scope(*this);
        enter("type annotation");
        int begin = cur().line;
        // Type parameters can only introduce a function type, so what follows needs an arrow even
        // when it would otherwise pass for a parenthesised type.
        bool force = is('<');
        bool generics = parse_generics(false);
        Token open = cur();
        expect('(', "function parameters");
        TypeList l;
        if (!is(')')) l = parse_type_list();
        expect_match(')', open);
        if (l.names) force = true;
        // ':' is counted as well so that "(A): B" gets as far as parse_function_tail, which
        // explains the mistake.
        bool intro = is(Tok::Arrow) || is(':');
        // "(A)" with no arrow is a parenthesised type, or a pack of one where packs are allowed;
        // the return value says which.
        if (l.count == 1 && !l.pack && !force && !intro) return allow_pack;
        // Any other list without an arrow, such as () or (A, B), is a pack if the caller accepts
        // one. Otherwise it goes on to the tail, where the missing '->' is reported.
        if (!force && !intro && allow_pack) return true;
        parse_function_tail(!generics && l.count == 0 && !l.pack, begin);
        return false;
    }

    // Reads the arrow and return type. unit means the parameters were a bare "()", which gets a
    // hint about nil. Both callers hold a TypeScope, which undoes the enter().
    void parse_function_tail(bool unit, int begin) {
        enter("type annotation");
        if (is(':'))
            fail(cur().line,
                 "Return types in function type annotations are written after '->' instead of ':'");
        if (!is(Tok::Arrow) && unit)
            fail(begin, "Expected '->' after '()' when parsing function type; did you mean 'nil'?");
        expect(Tok::Arrow, "function type");
        parse_return_type();
    }

    // Accepts more than parse_type does: a pack or a parenthesised list of several types may be
    // returned.
    void parse_return_type() {
        TypeScope scope(*this);
        enter("type annotation");
        if (is('(')) {
            int begin = cur().line;
            Token open = cur();
            next();
            TypeList l;
            if (!is(')')) l = parse_type_list();
            expect_match(')', open);
            // With no arrow and no labels, the parentheses held the result itself. One type may go
            // on, as in "(A) | B", while (A, B) is complete as it stands.
            if (!is(Tok::Arrow) && !l.names) {
                if (l.count == 1) parse_type_suffix(begin);
                return;
            }
            // An arrow or a label shows that the returned value is itself a function, as in "() ->
            // (A) -> B".
            parse_function_tail(false, begin);
            return;
        }
        if (at_pack()) {
            parse_pack();
            return;
        }
        parse_type();
    }

    // A table type: { T } (an array), or fields name: T, ["name"]: T and one [K]: V indexer,
    // each optionally marked read or write, separated by , or ;.
    void parse_table_type() {
        TypeScope scope(*this);
        enter("type annotation");
        Token open = cur();
        next();
        bool props = false, indexer = false;
        while (!is('}')) {
            // 'read' and 'write' are ordinary names, so they count as modifiers only without a ':'
            // after them. "{ read: T }" has a field called read.
            if (is(Tok::Name) && !(ahead().type == Tok::Char && ahead().ch == ':') &&
                (cur().text == "read" || cur().text == "write"))
                next();
            if (is('[')) {
                parse_bracket_field_type(props, indexer);
            } else if (!props && !indexer &&
                       !(is(Tok::Name) && ahead().type == Tok::Char && ahead().ch == ':')) {
                parse_type();
                break;
            } else {
                name("table field");
                expect(':', "table field");
                parse_type();
                props = true;
            }
            if (is(',') || is(';'))
                next();
            else if (!is('}'))
                break;
        }
        expect_match('}', open);
    }

    // A table type field in brackets: ["name"]: T is a property, [K]: V the table's one
    // indexer; sets the flag of the kind it read.
    void parse_bracket_field_type(bool& props, bool& indexer) {
        Token bracket = cur();
        next();
        // The ']' must come straight after the string. ["a" | "b"]: T is therefore read as an
        // indexer whose key is a union.
        if ((is(Tok::String) || is(Tok::RawString)) && ahead().type == Tok::Char &&
            ahead().ch == ']') {
            std::string buf;
            if (is(Tok::String) &&
                (!decode_quoted(cur().text, buf) || buf.find('\0') != std::string::npos))
                fail(bracket.line, "String literal contains malformed escape sequence or \\0");
            next();
            expect_match(']', bracket);
            expect(':', "table field");
            parse_type();
            props = true;
        } else {
            parse_type();
            expect_match(']', bracket);
            expect(':', "table field");
            parse_type();
            // Checked after the second indexer has been read in full, so a syntax error inside it
            // is reported first.
            if (indexer) fail(bracket.line, "Cannot have more than one table indexer");
            indexer = true;
        }
    }

    // Gives true when there was a list.
    bool parse_generics(bool defaults) {
        // Reads <T, U, P...> in a fixed order, with plain types first and packs after them. When
        // defaults are allowed, every parameter after the first one with a default needs one as
        // well. "<>" is refused because a name must come first.
        if (!is('<')) return false;
        Token open = cur();
        next();
        bool seen_pack = false, seen_default = false;
        for (;;) {
            name(nullptr);
            // After the first pack this branch takes every later parameter, so a plain type there
            // is reported.
            if (is(Tok::Dot3) || seen_pack) {
                seen_pack = true;
                if (!is(Tok::Dot3))
                    fail(cur().line, "Generic types come before generic type packs");
                next();
                if (defaults && is('=')) {
                    seen_default = true;
                    next();
                    if (at_pack()) {
                        parse_pack();
                    } else {
                        int begin = cur().line;
                        // parse_simple_type gives true only for a parenthesised pack here, so
                        // "P... = A" fails while "P... = (A, B)" is accepted.
                        if (!parse_simple_type(true))
                            fail(begin, "Expected type pack after '=', got type");
                    }
                } else if (seen_default) {
                    fail(cur().line, "Expected default type pack after type pack name");
                }
            } else if (defaults && is('=')) {
                seen_default = true;
                next();
                parse_type();
            } else if (seen_default) {
                fail(cur().line, "Expected default type after type name");
            }
            if (!is(',')) break;
            next();
            if (is('>')) fail(cur().line, "Expected type after ',' but got '>' instead");
        }
        expect_match('>', open);
        return true;
    }
};

} // namespace

// The parser and its tokens are gone on return, while the tree stays in the arena. Node names are
// assigned straight from token text without the arena copy that string values get, so keep the
// source alive for as long as the tree is used.
Chunk parse(std::string_view source, Arena& arena) {
    return Parser(source, arena).run();
}

} // namespace tessaline::luau::detail
