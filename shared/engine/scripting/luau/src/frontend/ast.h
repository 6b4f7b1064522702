// Syntax tree of a Luau chunk, as far as the compiler needs it: types are
// parsed and dropped, so they have no nodes. Nodes live in an arena and are
// trivially destructible; strings point into the source or the arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessaline::luau::detail {

class Arena {
public:
    template <class T> T* make() {
        static_assert(std::is_trivially_destructible_v<T>);
        return new (raw(sizeof(T), alignof(T))) T();
    }
    template <class T> struct Span {
        T* data = nullptr;
        std::uint32_t size = 0;
        T* begin() const { return data; }
        T* end() const { return data + size; }
        T& operator[](std::size_t i) const { return data[i]; }
        bool empty() const { return size == 0; }
    };
    template <class T> Span<T> copy(const std::vector<T>& v) {
        Span<T> s;
        if (v.empty()) return s;
        s.data = static_cast<T*>(raw(sizeof(T) * v.size(), alignof(T)));
        std::uninitialized_copy(v.begin(), v.end(), s.data);
        s.size = std::uint32_t(v.size());
        return s;
    }
    std::string_view copy(std::string_view text) {
        if (text.empty()) return {};
        char* p = static_cast<char*>(raw(text.size(), 1));
        std::memcpy(p, text.data(), text.size());
        return {p, text.size()};
    }

private:
    void* raw(std::size_t size, std::size_t align) {
        std::size_t at = (used_ + align - 1) & ~(align - 1);
        if (blocks_.empty() || at + size > cap_) {
            cap_ = size > kBlock ? size : kBlock;
            blocks_.push_back(
                std::make_unique<std::max_align_t[]>(cap_ / sizeof(std::max_align_t) + 1));
            at = 0;
        }
        used_ = at + size;
        return reinterpret_cast<char*>(blocks_.back().get()) + at;
    }
    static constexpr std::size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
    std::size_t used_ = 0, cap_ = 0;
};

template <class T> using Span = Arena::Span<T>;

enum class BinOp : std::uint8_t {
    Add,
    Sub,
    Mul,
    Div,
    FloorDiv,
    Mod,
    Pow,
    Concat,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    And,
    Or
};
enum class UnOp : std::uint8_t { Neg, Not, Len };

enum class EK : std::uint8_t {
    Nil,
    True,
    False,
    Number,
    String,
    Vararg,
    Name,
    Field,
    Index,
    Call,
    Function,
    Table,
    Binary,
    Unary,
    Group,
    IfElse,
    Interp
};

struct Expr {
    EK kind;
    int line; // first token
};

struct Stat;
struct Block {
    Span<Stat*> stats;
};

struct Binding {
    std::string_view name;
    int line;
};

struct FuncBody {
    Span<Binding> params;
    bool vararg;
    bool method; // implicit self
    int open_line, close_line, end_line;
    Block body;
};

struct NumberExpr : Expr {
    double value;
};
struct StringExpr : Expr {
    std::string_view value; // decoded bytes
};
struct NameExpr : Expr {
    std::string_view name;
    bool local;
};
struct FieldExpr : Expr {
    Expr* obj;
    std::string_view name;
    int name_line;
};
struct IndexExpr : Expr {
    Expr* obj;
    Expr* key;
    int close_line;
};
enum class ArgStyle : std::uint8_t { Parens, Table, String };
struct CallExpr : Expr {
    Expr* fn;                // for a method call, the object
    std::string_view method; // empty for a plain call
    int method_line;
    ArgStyle style;
    int open_line, close_line;
    Span<Expr*> args;
};
struct FunctionExpr : Expr {
    FuncBody* body;
};
struct TableItem {
    enum Kind : std::uint8_t { List, Record, General } kind;
    std::string_view name; // Record
    Expr* key;             // General
    Expr* value;
    int key_line, close_line;
};
struct TableExpr : Expr {
    Span<TableItem> items;
    int close_line;
};
struct BinaryExpr : Expr {
    BinOp op;
    int op_line;
    Expr* left;
    Expr* right;
};
struct UnaryExpr : Expr {
    UnOp op;
    Expr* operand;
};
struct GroupExpr : Expr {
    Expr* inner;
    int close_line;
};
struct IfElseExpr : Expr {
    Span<Expr*> conds;  // if / elseif conditions
    Span<Expr*> values; // their values
    Span<int> lines;    // line of each 'then', then of 'else'
    Expr* otherwise;
};
struct InterpExpr : Expr {
    Span<std::string_view> parts; // one more than exprs
    Span<int> part_lines;
    Span<Expr*> exprs;
};

enum class SK : std::uint8_t {
    Local,
    LocalFunction,
    Function,
    Assign,
    Compound,
    Call,
    Do,
    While,
    Repeat,
    If,
    NumFor,
    GenFor,
    Return,
    Break,
    Continue
};

struct Stat {
    SK kind;
    int line;
};
struct LocalStat : Stat {
    Span<Binding> names;
    Span<Expr*> values;
};
struct LocalFunctionStat : Stat {
    Binding name;
    FuncBody* body;
};
struct FunctionStat : Stat {
    Expr* target; // a name or field chain; the method name is in `method`
    std::string_view method;
    int method_line;
    FuncBody* body;
};
struct AssignStat : Stat {
    Span<Expr*> targets;
    Span<Expr*> values;
    int eq_line;
};
struct CompoundStat : Stat {
    BinOp op;
    int op_line;
    Expr* target;
    Expr* value;
    int end_line;
};
struct CallStat : Stat {
    Expr* call;
};
struct DoStat : Stat {
    Block body;
    int end_line;
};
struct WhileStat : Stat {
    Expr* cond;
    int do_line;
    Block body;
    int end_line;
    int label; // 0 when the body has no continue
};
struct RepeatStat : Stat {
    Block body;
    int until_line;
    Expr* cond;
    int label;
    std::uint32_t wrap_from; // first statement that holds a continue
};
struct IfStat : Stat {
    Span<Expr*> conds;
    Span<int> then_lines;
    Span<int> elseif_lines; // one per condition after the first
    Span<Block> blocks;
    bool has_else;
    int else_line;
    Block otherwise;
    int end_line;
};
struct NumForStat : Stat {
    Binding var;
    Expr* from;
    Expr* to;
    Expr* step;
    int do_line;
    Block body;
    int end_line;
    int label;
};
struct GenForStat : Stat {
    Span<Binding> vars;
    int in_line;
    Span<Expr*> exprs;
    int do_line;
    Block body;
    int end_line;
    int label;
};
struct ReturnStat : Stat {
    Span<Expr*> values;
};
struct JumpStat : Stat { // break and continue
    int label;
};

} // namespace tessaline::luau::detail
