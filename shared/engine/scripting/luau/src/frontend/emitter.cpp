#include "emitter.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tessaline::luau::detail {

namespace {

// Runtime helpers, each defined on line 1 only when the lowering used it. Each
// captures the globals it calls before any script code runs, so a script cannot
// intercept them later. Generated names start with "__lx_"; user names that do
// are renamed, so the two never meet.
enum Helper : unsigned {
    kIdiv = 1,
    kIter = 2,
    kIfElse = 4,
    kToStr = 8,
    kInterp = 16,
    kMethod = 32,
    kConcat = 64,
};

// Floor division as Luau does it: numbers (and numeric strings) floor the
// quotient; otherwise the __idiv metamethod of either operand.
constexpr const char* kIdivSource =
    "local __lx_idiv do local fl, tn, gm, ty, rg, er, tf = math.floor, tonumber, getmetatable, "
    "type, rawget, error, typeof or type "
    "local function mm(v) local m = gm(v) return ty(m) == 'table' and rg(m, '__idiv') or nil end "
    "function __lx_idiv(a, b) "
    "if ty(a) == 'number' and ty(b) == 'number' then return fl(a / b) end "
    "local x, y = tn(a), tn(b) if x and y then return fl(x / y) end "
    "local h = mm(a) or mm(b) if h then return (h(a, b)) end "
    "local p, q = tf(a), tf(b) "
    "er('attempt to perform arithmetic (idiv) on ' .. (p == q and p or p .. ' and ' .. q), 2) "
    "end end ";

// Generalised iteration: functions as usual, __iter, __call, then plain tables.
constexpr const char* kIterSource =
    "local __lx_iter do local ty, gm, rg, nx, er, tf = type, getmetatable, rawget, next, error, "
    "typeof or type "
    "function __lx_iter(f, s, c) "
    "if ty(f) == 'function' then return f, s, c end "
    "local m = gm(f) "
    "if ty(m) == 'table' then "
    "local it = rg(m, '__iter') "
    "if it ~= nil then f, s, c = it(f) "
    "if f == nil then er('attempt to call a nil value', 2) end return f, s, c end "
    "if rg(m, '__call') ~= nil then return f, s, c end end "
    "if ty(f) == 'table' then return nx, f, nil end "
    "er('attempt to iterate over a ' .. tf(f) .. ' value', 2) end end ";

// An if-then-else expression whose value may be false or nil: the chosen branch
// stores its value and the whole expression reads it back at once.
constexpr const char* kIfElseSource = "local __lx_ifs, __lx_ifg do local v "
                                      "function __lx_ifs(x) v = x return true end "
                                      "function __lx_ifg() local x = v v = nil return x end end ";

constexpr const char* kToStrSource = "local __lx_tostr = tostring ";

// Several interpolated values: all are evaluated before any is converted.
constexpr const char* kInterpSource =
    "local __lx_interp do local ts, cat, sel = tostring, table.concat, select "
    "function __lx_interp(...) local p = {...} "
    "for i = 2, sel('#', ...), 2 do p[i] = ts(p[i]) end return cat(p) end end ";

// A number operand of ".." is converted by tostring, which prints Luau's
// shortest round-trip form; the VM's own conversion would print "%.14g".
// Anything else passes unchanged, so __concat still applies.
constexpr const char* kConcatSource =
    "local __lx_cs do local ty, ts = type, tostring "
    "function __lx_cs(v) if ty(v) == 'number' then return ts(v) end return v end end ";

// A method whose name is a Lua keyword.
constexpr const char* kMethodSource =
    "local function __lx_mcall(o, k, ...) return o[k](o, ...) end ";

bool special(std::string_view n) {
    return n == "goto" || n == "_ENV" || n.substr(0, 5) == "__lx_";
}
// Field and method names that Lua reserves but Luau does not.
bool reserved_field(std::string_view n) {
    return n == "goto";
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\%03u", unsigned(c));
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string number(double v) {
    if (std::isinf(v)) return "1e999";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

const char* op_text(BinOp op) {
    switch (op) {
    case BinOp::Add:
        return "+";
    case BinOp::Sub:
        return "-";
    case BinOp::Mul:
        return "*";
    case BinOp::Div:
        return "/";
    case BinOp::FloorDiv:
        return "//";
    case BinOp::Mod:
        return "%";
    case BinOp::Pow:
        return "^";
    case BinOp::Concat:
        return "..";
    case BinOp::Eq:
        return "==";
    case BinOp::Ne:
        return "~=";
    case BinOp::Lt:
        return "<";
    case BinOp::Le:
        return "<=";
    case BinOp::Gt:
        return ">";
    case BinOp::Ge:
        return ">=";
    case BinOp::And:
        return "and";
    case BinOp::Or:
        return "or";
    }
    return "?";
}

bool truthy_literal(const Expr* e) {
    switch (e->kind) {
    case EK::True:
    case EK::Number:
    case EK::String:
    case EK::Interp:
    case EK::Table:
    case EK::Function:
        return true;
    default:
        return false;
    }
}

bool constant_key(const Expr* e) {
    return e->kind == EK::Number || e->kind == EK::String || e->kind == EK::True ||
           e->kind == EK::False;
}

bool local_name(const Expr* e) {
    return e->kind == EK::Name && static_cast<const NameExpr*>(e)->local;
}

class Emitter {
public:
    std::string run(const Chunk& c) {
        block(c.body);
        put_line(c.last_line);
        std::string head;
        if (helpers_ & kIdiv) head += kIdivSource;
        if (helpers_ & kIter) head += kIterSource;
        if (helpers_ & kIfElse) head += kIfElseSource;
        if (helpers_ & kToStr) head += kToStrSource;
        if (helpers_ & kInterp) head += kInterpSource;
        if (helpers_ & kMethod) head += kMethodSource;
        if (helpers_ & kConcat) head += kConcatSource;
        return head + out_;
    }

private:
    std::string out_;
    int line_ = 1;
    bool fresh_ = true;
    unsigned helpers_ = 0;

    void put_line(int line) {
        if (line > line_) {
            out_.append(std::size_t(line - line_), '\n');
            line_ = line;
            fresh_ = true;
        }
    }
    void put(std::string_view s, int line) {
        put_line(line);
        put(s);
    }
    void put(std::string_view s) {
        if (!fresh_) out_ += ' ';
        out_ += s;
        fresh_ = false;
    }

    void local(std::string_view n, int line) {
        if (special(n)) {
            put_line(line);
            put(std::string("__lx_") + std::string(n));
        } else {
            put(n, line);
        }
    }

    void field_suffix(std::string_view n, int line) {
        if (reserved_field(n)) {
            put("[", line);
            put(quote(n));
            put("]");
        } else {
            put(".", line);
            put(n);
        }
    }

    // ---- expressions

    void exprs(const Span<Expr*>& list) {
        for (std::size_t i = 0; i < list.size; ++i) {
            if (i) put(",");
            expr(list[i]);
        }
    }

    // One expression as Lua 5.2 source on its source line; the Luau-only forms (//, the
    // concatenation of numbers, if-then-else, interpolation) become calls of the line-1 helpers.
    void expr(const Expr* e) {
        switch (e->kind) {
        case EK::Nil:
            put("nil", e->line);
            break;
        case EK::True:
            put("true", e->line);
            break;
        case EK::False:
            put("false", e->line);
            break;
        case EK::Vararg:
            put("...", e->line);
            break;
        case EK::Number:
            put(number(static_cast<const NumberExpr*>(e)->value), e->line);
            break;
        case EK::String:
            put(quote(static_cast<const StringExpr*>(e)->value), e->line);
            break;
        case EK::Name: {
            auto* n = static_cast<const NameExpr*>(e);
            if (n->local) {
                local(n->name, n->line);
            } else if (special(n->name)) {
                put("_ENV", n->line);
                put("[");
                put(quote(n->name));
                put("]");
            } else {
                put(n->name, n->line);
            }
            break;
        }
        case EK::Field: {
            auto* f = static_cast<const FieldExpr*>(e);
            expr(f->obj);
            field_suffix(f->name, f->name_line);
            break;
        }
        case EK::Index: {
            auto* x = static_cast<const IndexExpr*>(e);
            expr(x->obj);
            put("[");
            expr(x->key);
            put("]", x->close_line);
            break;
        }
        case EK::Call:
            call(static_cast<const CallExpr*>(e));
            break;
        case EK::Function: {
            put("function", e->line);
            body(static_cast<const FunctionExpr*>(e)->body, false);
            break;
        }
        case EK::Table:
            table(static_cast<const TableExpr*>(e));
            break;
        case EK::Binary: {
            auto* b = static_cast<const BinaryExpr*>(e);
            if (b->op == BinOp::FloorDiv) {
                helpers_ |= kIdiv;
                put("__lx_idiv", b->line);
                put("(");
                expr(b->left);
                put(",", b->op_line);
                expr(b->right);
                put(")");
            } else if (b->op == BinOp::Concat) {
                concat_operand(b->left);
                put("..", b->op_line);
                concat_operand(b->right);
            } else {
                expr(b->left);
                put(op_text(b->op), b->op_line);
                expr(b->right);
            }
            break;
        }
        case EK::Unary: {
            auto* u = static_cast<const UnaryExpr*>(e);
            put(u->op == UnOp::Not ? "not" : u->op == UnOp::Neg ? "-" : "#", u->line);
            expr(u->operand);
            break;
        }
        case EK::Group: {
            auto* g = static_cast<const GroupExpr*>(e);
            put("(", g->line);
            expr(g->inner);
            put(")", g->close_line);
            break;
        }
        case EK::IfElse:
            if_else(static_cast<const IfElseExpr*>(e));
            break;
        case EK::Interp:
            interp(static_cast<const InterpExpr*>(e));
            break;
        }
    }

    void call(const CallExpr* c) {
        if (!c->method.empty() && reserved_field(c->method)) {
            if (local_name(c->fn)) {
                expr(c->fn);
                put("[", c->method_line);
                put(quote(c->method));
                put("]");
                put("(", c->open_line);
                expr(c->fn);
                if (!c->args.empty()) put(",");
            } else {
                helpers_ |= kMethod;
                put("__lx_mcall", c->line);
                put("(");
                expr(c->fn);
                put(",");
                put(quote(c->method), c->method_line);
                if (!c->args.empty()) put(",", c->open_line);
            }
            exprs(c->args);
            put(")", c->close_line);
            return;
        }
        expr(c->fn);
        if (!c->method.empty()) {
            put(":", c->method_line);
            put(c->method);
        }
        if (c->style == ArgStyle::Parens) {
            put("(", c->open_line);
            exprs(c->args);
            put(")", c->close_line);
        } else {
            expr(c->args[0]);
        }
    }

    void table(const TableExpr* t) {
        put("{", t->line);
        bool first = true;
        for (const TableItem& it : t->items) {
            if (!first) put(",");
            first = false;
            switch (it.kind) {
            case TableItem::List:
                break;
            case TableItem::Record:
                if (reserved_field(it.name)) {
                    put("[", it.key_line);
                    put(quote(it.name));
                    put("]");
                } else {
                    put(it.name, it.key_line);
                }
                put("=");
                break;
            case TableItem::General:
                put("[", it.key_line);
                expr(it.key);
                put("]", it.close_line);
                put("=");
                break;
            }
            expr(it.value);
        }
        put("}", t->close_line);
    }

    void condition(const Expr* c) {
        // 'x or y and v' would bind the wrong way round.
        bool wrap = c->kind == EK::Binary && static_cast<const BinaryExpr*>(c)->op == BinOp::Or;
        if (wrap) put("(", c->line);
        expr(c);
        if (wrap) put(")");
    }

    void if_else(const IfElseExpr* e) {
        bool fast = true;
        for (const Expr* v : e->values) fast = fast && truthy_literal(v);
        std::size_t n = e->conds.size;
        if (fast) {
            // Every chosen value is truthy, so 'and'/'or' pick exactly one, lazily.
            put("(", e->line);
            for (std::size_t i = 0; i < n; ++i) {
                if (i) put("or", e->lines[i - 1]);
                condition(e->conds[i]);
                put("and", e->lines[i]);
                expr(e->values[i]);
            }
            put("or", e->lines[n]);
            expr(e->otherwise);
            put(")");
            return;
        }
        helpers_ |= kIfElse;
        put("__lx_ifg", e->line);
        put("(");
        for (std::size_t i = 0; i < n; ++i) {
            if (i) put("or", e->lines[i - 1]);
            condition(e->conds[i]);
            put("and", e->lines[i]);
            put("__lx_ifs");
            put("(");
            expr(e->values[i]);
            put(")");
        }
        put("or", e->lines[n]);
        put("__lx_ifs");
        put("(");
        expr(e->otherwise);
        put(")");
        put(")");
    }

    void interp(const InterpExpr* e) {
        if (e->exprs.empty()) {
            put(quote(e->parts[0]), e->line);
            return;
        }
        if (e->exprs.size == 1) {
            helpers_ |= kToStr;
            bool before = !e->parts[0].empty(), after = !e->parts[1].empty();
            bool wrap = before || after;
            if (wrap) put("(", e->line);
            if (before) {
                put(quote(e->parts[0]), e->part_lines[0]);
                put("..");
            }
            put("__lx_tostr", e->line);
            put("(");
            expr(e->exprs[0]);
            put(")");
            if (after) {
                put("..", e->part_lines[1]);
                put(quote(e->parts[1]));
            }
            if (wrap) put(")");
            return;
        }
        helpers_ |= kInterp;
        put("__lx_interp", e->line);
        put("(");
        for (std::size_t i = 0; i < e->parts.size; ++i) {
            if (i) {
                put(",");
                expr(e->exprs[i - 1]);
                put(",", e->part_lines[i]);
            }
            put(quote(e->parts[i]), e->part_lines[i]);
        }
        put(")");
    }

    // After 'function' (or 'function name'): the parameter list, body and 'end'.
    void body(const FuncBody* b, bool explicit_self) {
        put("(", b->open_line);
        bool first = true;
        if (explicit_self) {
            put("self");
            first = false;
        }
        for (const Binding& p : b->params) {
            if (!first) put(",");
            first = false;
            local(p.name, p.line);
        }
        if (b->vararg) {
            if (!first) put(",");
            put("...");
        }
        put(")", b->close_line);
        block(b->body);
        put("end", b->end_line);
    }

    // Operands that are strings already need no conversion.
    void concat_operand(const Expr* e) {
        const bool string =
            e->kind == EK::String || e->kind == EK::Interp ||
            (e->kind == EK::Binary && static_cast<const BinaryExpr*>(e)->op == BinOp::Concat);
        if (string) {
            expr(e);
            return;
        }
        helpers_ |= kConcat;
        put("__lx_cs", e->line);
        put("(");
        expr(e);
        put(")");
    }

    // ---- statements

    void block(const Block& b) {
        for (const Stat* s : b.stats) stat(s);
    }

    void loop_body(const Block& b, int label, int end_line) {
        if (!label) {
            block(b);
            put("end", end_line);
            return;
        }
        // The label follows the inner block, so no local is in scope at it.
        put("do");
        block(b);
        put("end", end_line);
        put("::__lx_c" + std::to_string(label) + "::");
        put("end");
    }

    // A function statement whose name Lua cannot spell becomes an assignment.
    static bool plain_function_name(const FunctionStat* f) {
        if (reserved_field(f->method)) return false;
        const Expr* e = f->target;
        while (e->kind == EK::Field) {
            auto* fe = static_cast<const FieldExpr*>(e);
            if (reserved_field(fe->name)) return false;
            e = fe->obj;
        }
        auto* n = static_cast<const NameExpr*>(e);
        return n->local || !special(n->name);
    }

    // A compound assignment (a op= b) as a plain assignment that evaluates the target's
    // object and key once, through do-local temporaries when they are not simple.
    void compound(const CompoundStat* s) {
        const Expr* t = s->target;
        bool temps = false;
        auto value = [&](auto&& target_text) {
            if (s->op == BinOp::FloorDiv) {
                helpers_ |= kIdiv;
                put("__lx_idiv", s->op_line);
                put("(");
                target_text();
                put(",");
            } else if (s->op == BinOp::Concat) {
                helpers_ |= kConcat;
                put("__lx_cs", s->op_line);
                put("(");
                target_text();
                put(")");
                put("..");
                put("__lx_cs");
                put("(");
            } else {
                target_text();
                put(op_text(s->op), s->op_line);
                put("(");
            }
            expr(s->value);
            put(")", s->end_line);
        };
        if (t->kind == EK::Name) {
            expr(t);
            put("=", s->op_line);
            value([&] { expr(t); });
        } else if (t->kind == EK::Field) {
            auto* f = static_cast<const FieldExpr*>(t);
            if (local_name(f->obj)) {
                auto target = [&] {
                    expr(f->obj);
                    field_suffix(f->name, f->name_line);
                };
                target();
                put("=", s->op_line);
                value(target);
            } else {
                temps = true;
                put("do", s->line);
                put("local");
                put("__lx_t");
                put("=");
                expr(f->obj);
                put(";");
                auto target = [&] {
                    put("__lx_t");
                    field_suffix(f->name, s->op_line);
                };
                target();
                put("=", s->op_line);
                value(target);
            }
        } else {
            auto* x = static_cast<const IndexExpr*>(t);
            bool obj_temp = !local_name(x->obj), key_temp = !constant_key(x->key);
            if (obj_temp || key_temp) {
                temps = true;
                put("do", s->line);
                put("local");
                if (obj_temp) put("__lx_t");
                if (obj_temp && key_temp) put(",");
                if (key_temp) put("__lx_k");
                put("=");
                if (obj_temp) expr(x->obj);
                if (obj_temp && key_temp) put(",");
                if (key_temp) expr(x->key);
                put(";");
            }
            auto target = [&] {
                if (obj_temp)
                    put("__lx_t", s->op_line);
                else
                    expr(x->obj);
                put("[");
                if (key_temp)
                    put("__lx_k");
                else
                    expr(x->key);
                put("]");
            };
            target();
            put("=", s->op_line);
            value(target);
        }
        if (temps) put("end");
        put(";");
    }

    // One statement as Lua 5.2 source on its own source lines: continue becomes a goto to
    // a label at the end of the loop body, and generic for loops iterate through __lx_iter.
    void stat(const Stat* s) {
        switch (s->kind) {
        case SK::Local: {
            auto* l = static_cast<const LocalStat*>(s);
            put("local", s->line);
            for (std::size_t i = 0; i < l->names.size; ++i) {
                if (i) put(",");
                local(l->names[i].name, l->names[i].line);
            }
            if (!l->values.empty()) {
                put("=");
                exprs(l->values);
            }
            put(";");
            break;
        }
        case SK::LocalFunction: {
            auto* f = static_cast<const LocalFunctionStat*>(s);
            put("local", s->line);
            put("function");
            local(f->name.name, f->name.line);
            body(f->body, false);
            put(";");
            break;
        }
        case SK::Function: {
            auto* f = static_cast<const FunctionStat*>(s);
            if (plain_function_name(f)) {
                put("function", s->line);
                expr(f->target);
                if (!f->method.empty()) {
                    put(":", f->method_line);
                    put(f->method);
                }
                body(f->body, false);
            } else {
                expr(f->target);
                if (!f->method.empty()) field_suffix(f->method, f->method_line);
                put("=");
                put("function");
                body(f->body, f->body->method);
            }
            put(";");
            break;
        }
        case SK::Assign: {
            auto* a = static_cast<const AssignStat*>(s);
            exprs(a->targets);
            put("=", a->eq_line);
            exprs(a->values);
            put(";");
            break;
        }
        case SK::Compound:
            compound(static_cast<const CompoundStat*>(s));
            break;
        case SK::Call:
            expr(static_cast<const CallStat*>(s)->call);
            put(";");
            break;
        case SK::Do: {
            auto* d = static_cast<const DoStat*>(s);
            put("do", s->line);
            block(d->body);
            put("end", d->end_line);
            break;
        }
        case SK::While: {
            auto* w = static_cast<const WhileStat*>(s);
            put("while", s->line);
            expr(w->cond);
            put("do", w->do_line);
            loop_body(w->body, w->label, w->end_line);
            break;
        }
        case SK::Repeat: {
            auto* r = static_cast<const RepeatStat*>(s);
            put("repeat", s->line);
            if (!r->label) {
                block(r->body);
            } else {
                // Statements before the first continue stay in the loop's scope so the
                // condition can read their locals; the rest go in an inner block that
                // the continue can jump past.
                for (std::uint32_t i = 0; i < r->wrap_from; ++i) stat(r->body.stats[i]);
                put("do");
                for (std::uint32_t i = r->wrap_from; i < r->body.stats.size; ++i)
                    stat(r->body.stats[i]);
                put("end", r->until_line);
                put("::__lx_c" + std::to_string(r->label) + "::");
            }
            put("until", r->until_line);
            expr(r->cond);
            break;
        }
        case SK::If: {
            auto* f = static_cast<const IfStat*>(s);
            put("if", s->line);
            for (std::size_t i = 0; i < f->conds.size; ++i) {
                if (i) put("elseif", f->elseif_lines[i - 1]);
                expr(f->conds[i]);
                put("then", f->then_lines[i]);
                block(f->blocks[i]);
            }
            if (f->has_else) {
                put("else", f->else_line);
                block(f->otherwise);
            }
            put("end", f->end_line);
            break;
        }
        case SK::NumFor: {
            auto* f = static_cast<const NumForStat*>(s);
            put("for", s->line);
            local(f->var.name, f->var.line);
            put("=");
            expr(f->from);
            put(",");
            expr(f->to);
            if (f->step) {
                put(",");
                expr(f->step);
            }
            put("do", f->do_line);
            loop_body(f->body, f->label, f->end_line);
            break;
        }
        case SK::GenFor: {
            auto* f = static_cast<const GenForStat*>(s);
            put("for", s->line);
            for (std::size_t i = 0; i < f->vars.size; ++i) {
                if (i) put(",");
                local(f->vars[i].name, f->vars[i].line);
            }
            put("in", f->in_line);
            helpers_ |= kIter;
            put("__lx_iter");
            put("(");
            exprs(f->exprs);
            put(")");
            put("do", f->do_line);
            loop_body(f->body, f->label, f->end_line);
            break;
        }
        case SK::Return: {
            auto* r = static_cast<const ReturnStat*>(s);
            put("return", s->line);
            // A helper that raises an error names its caller's line; a tail call
            // would leave no caller to name.
            const Expr* last = r->values.empty() ? nullptr : r->values[r->values.size - 1];
            bool wrap = last && last->kind == EK::Binary &&
                        static_cast<const BinaryExpr*>(last)->op == BinOp::FloorDiv;
            for (std::size_t i = 0; i < r->values.size; ++i) {
                if (i) put(",");
                if (wrap && i + 1 == r->values.size) put("(");
                expr(r->values[i]);
                if (wrap && i + 1 == r->values.size) put(")");
            }
            put(";");
            break;
        }
        case SK::Break:
            put("break", s->line);
            put(";");
            break;
        case SK::Continue:
            put("goto", s->line);
            put("__lx_c" + std::to_string(static_cast<const JumpStat*>(s)->label));
            put(";");
            break;
        }
    }
};

} // namespace

std::string emit_lua(const Chunk& chunk) {
    return Emitter().run(chunk);
}

} // namespace tessaline::luau::detail
