// The compiler: the front end's syntax tree to the VM's register bytecode. Locals live in
// registers 0..n-1 of their function in declaration order; temporaries sit above them.
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../frontend/parser.h"
#include "bytecode.h"
#include "compiler.h"

namespace tessaline::luau::vm {

using namespace tessaline::luau::detail;

namespace {

// Turns source text into a checksummed bytecode block in one walk over the syntax tree.
// compile_source has the text parsed, Compiler emits instructions straight into the current Func,
// and Writer serialises the finished tree of Funcs. The methods share the current function `f`,
// the source `line` stamped on each emitted word, and f->freereg, which acts as a stack pointer
// for temporaries: code saves it, allocates upward and restores it. Forward jumps are emitted with
// offset zero and patched once the target is known. If a conditional jump proves too far, the
// chunk is compiled again in the long form.
constexpr int kMaxRegisters = 255;
constexpr int kMaxLocals = 200;
// Registers and upvalue indices travel in 8-bit operands, and Writer stores their counts in single
// bytes, so neither limit may pass 255.
constexpr int kMaxUpvalues = 200;
// Batching keeps a long list from needing a register for every item at once: 40 items take three
// SETLISTs, of 16, 16 and 8.
constexpr int kListFlush = 16; // list items per SETLIST
// The reach of the signed 16-bit D operand. patch() applies the same bound in both directions.
constexpr int kMaxJump = 32767;

// Thrown by fail() from any depth of the walk and turned into an error block in compile_source.
struct CompileError {
    int line;
    std::string message;
};

struct JumpOutOfRange {}; // a conditional jump needs the long form

// `n` has meaning for K_NUMBER and `s` for K_STRING; the other kinds are complete with `kind`
// alone. The text is owned here, unlike the names below.
struct Const {
    ConstKind kind;
    double n;
    std::string s;
};

// The name is a view, so the text behind the syntax tree must outlive the Func. `captured` is set
// by find_upval while an inner function is compiled, and read when the scope ends to decide
// whether a CLOSEUPVALS is needed.
struct LocalVar {
    std::string_view name;
    int reg;
    bool captured;
};

// Says where NEWCLOSURE finds the variable: with `instack`, `index` is a register of the enclosing
// function; without it, `index` is a slot in the enclosing function's own upvalue list.
struct UpDesc {
    std::string_view name;
    bool instack;
    int index;
};

// One per open loop of a function. The two lists hold positions of jumps whose targets aren't
// known yet. Since each Func has its own loop stack, a break inside a nested function can't reach
// a loop outside it.
struct LoopInfo {
    std::vector<int> breaks;
    std::vector<int> continues;
    int reg_base; // first register of the loop's locals
    bool captured = false;
};

// One function being compiled. `code` and `lines` grow together, one line per word. The order of
// `k`, `children` and `upvals` is fixed once an entry is added, because emitted operands are
// indices into them.
struct Func {
    Func* parent = nullptr;
    std::vector<std::uint32_t> code;
    std::vector<int> lines;
    std::vector<Const> k;
    // Keyed by the number's bit pattern, so 0 and -0 get separate constants and a NaN can still be
    // found again.
    std::map<std::uint64_t, int> knum;
    std::map<std::string, int, std::less<>> kstr;
    int knil = -1, ktrue = -1, kfalse = -1;
    std::vector<std::unique_ptr<Func>> children;
    std::vector<LocalVar> locals;
    std::vector<UpDesc> upvals;
    std::vector<LoopInfo> loops;
    // `freereg` is the first unused register; `maxstack` is the highest value it has reached and
    // is written to the block as the frame size.
    int freereg = 0, maxstack = 2;
    int numparams = 0;
    bool vararg = false;
    std::string debugname;
    int linedefined = 0;
};

// Holds the walk's state. Expression methods write a result to a register chosen by the caller;
// statement methods leave behind just the registers of their new locals.
struct Compiler {
    Func* f = nullptr;
    int line = 1;
    // Set when a conditional jump didn't fit 16 bits: the chunk is compiled again with each
    // conditional jump followed by "JUMP +1; JUMP target", whose 24-bit offset reaches.
    bool long_jumps = false;
    int opt_level = 1; // 0: expressions are computed as written, no constant folding

    [[noreturn]] void fail(const std::string& msg) { throw CompileError{line, msg}; }

    // --- emission
    int emit(std::uint32_t insn) {
        f->code.push_back(insn);
        // AUX words pass through here too, which gives them a line entry. Writer relies on this,
        // as it stores no separate count for the lines.
        f->lines.push_back(line);
        return int(f->code.size()) - 1;
    }
    int pc() const { return int(f->code.size()); }
    void emit_aux(std::uint32_t aux) { emit(aux); }

    // Jumps: `at` is the jump instruction; the offset counts from the word after it (and AUX).
    void patch(int at, int target) {
        std::uint32_t& i = f->code[std::size_t(at)];
        int op = insn_op(i);
        // For example a JUMPIFLT at 10 has its AUX word at 11, so its offset counts from 12; a
        // plain JUMP at 10 counts from 11.
        int from = at + 1 + (op_has_aux(op) ? 1 : 0);
        int off = target - from;
        if (op == OP_JUMP || op == OP_JUMPBACK) {
            i = make_e(op, off);
        } else if (op == OP_LOADB) {
            i = make_abc(op, insn_a(i), insn_b(i), off);
        } else if (long_jumps) {
            // The condition lands on the long jump; falling through skips it.
            i = make_ad(op, insn_a(i), 1);
            // With `from` 12, the skip sits at 12, the long jump at 13 and the next code at 14, so
            // a target of 50000 gives 49986. A backward target uses JUMPBACK, which keeps the
            // interrupt running on a loop's back edge.
            int far = target - (from + 2);
            f->code[std::size_t(from + 1)] = make_e(far < 0 ? OP_JUMPBACK : OP_JUMP, far);
        } else {
            // Abandons this pass. Inserting words now would shift code that earlier patches
            // already refer to.
            if (off > kMaxJump || off < -kMaxJump) throw JumpOutOfRange{};
            i = make_ad(op, insn_a(i), off);
        }
    }
    void patch_here(std::vector<int>& list) {
        for (int at : list) patch(at, pc());
        list.clear();
    }
    int jump() { return emit(make_e(OP_JUMP, 0)); }
    // Emits a conditional jump (and its AUX word); gives its position for patch().
    int cond(std::uint32_t insn, const std::uint32_t* aux = nullptr) {
        int at = emit(insn);
        if (aux) emit_aux(*aux);
        // Reserves the two extra words at once, so later positions are right before the target is
        // known. patch() fills in the second.
        if (long_jumps) {
            emit(make_e(OP_JUMP, 1));
            emit(make_e(OP_JUMP, 0));
        }
        return at;
    }

    // --- registers
    int alloc(int n) {
        int r = f->freereg;
        // Checked before freereg moves. With 250 registers in use, a request for 5 succeeds and
        // one for 6 fails.
        if (r + n > kMaxRegisters)
            fail("Out of registers when trying to allocate " + std::to_string(n) +
                 " registers: exceeded limit " + std::to_string(kMaxRegisters));
        f->freereg += n;
        if (f->freereg > f->maxstack) f->maxstack = f->freereg;
        return r;
    }
    // Locals are added in rising register order, so the last one marks the end of the live area.
    // Registers below it that have no name, such as a for loop's limit and step, are covered as
    // well.
    int nactive() const { return f->locals.empty() ? 0 : f->locals.back().reg + 1; }

    // --- constants
    int add_k(Const c) {
        if (f->k.size() >= 65535) fail("Function too large: too many constants");
        f->k.push_back(std::move(c));
        return int(f->k.size()) - 1;
    }
    int k_number(double n) {
        // The bits are copied out because comparing doubles would merge 0 with -0 and would never
        // match a NaN.
        std::uint64_t bits;
        std::memcpy(&bits, &n, 8);
        auto it = f->knum.find(bits);
        if (it != f->knum.end()) return it->second;
        int i = add_k({K_NUMBER, n, {}});
        f->knum.emplace(bits, i);
        return i;
    }
    int k_string(std::string_view s) {
        auto it = f->kstr.find(s);
        if (it != f->kstr.end()) return it->second;
        int i = add_k({K_STRING, 0, std::string(s)});
        f->kstr.emplace(std::string(s), i);
        return i;
    }

    // --- names
    enum class VarKind { Local, Upvalue, Global };
    struct Var {
        VarKind kind;
        int index;
    };

    static int find_local(Func* fn, std::string_view name) {
        // Searches from the newest local back, so an inner declaration shadows an outer one of the
        // same name.
        for (int i = int(fn->locals.size()) - 1; i >= 0; --i)
            if (fn->locals[std::size_t(i)].name == name) return i;
        return -1;
    }
    int find_upval(Func* fn, std::string_view name) {
        // Matching by name alone is enough: while this function is being compiled, the locals
        // visible in the enclosing one don't change, so a name keeps meaning the same variable.
        for (std::size_t i = 0; i < fn->upvals.size(); ++i)
            if (fn->upvals[i].name == name) return int(i);
        if (!fn->parent) return -1;
        int li = find_local(fn->parent, name);
        UpDesc d{name, true, 0};
        if (li >= 0) {
            LocalVar& lv = fn->parent->locals[std::size_t(li)];
            lv.captured = true;
            // Each open loop whose register range includes the variable is marked, because a break
            // out of it jumps past the normal end of scope and needs its own CLOSEUPVALS.
            for (LoopInfo& loop : fn->parent->loops)
                if (lv.reg >= loop.reg_base) loop.captured = true;
            d.index = lv.reg;
        } else {
            // The variable lies further out, so each function in between gets an upvalue for it as
            // well. In f containing g containing h, h using a local of f makes g capture the
            // register and h take g's upvalue. A -1 from the outermost function means the name is
            // a global.
            int ui = find_upval(fn->parent, name);
            if (ui < 0) return -1;
            d.instack = false;
            d.index = ui;
        }
        if (fn->upvals.size() >= std::size_t(kMaxUpvalues))
            fail("Out of upvalue registers when trying to allocate " + std::string(name) +
                 ": exceeded limit " + std::to_string(kMaxUpvalues));
        fn->upvals.push_back(d);
        return int(fn->upvals.size()) - 1;
    }
    // Tries local, then upvalue, then global. The meaning of `index` follows the kind: a register,
    // an upvalue slot, or the constant holding the global's name.
    Var resolve(std::string_view name) {
        int li = find_local(f, name);
        if (li >= 0) return {VarKind::Local, f->locals[std::size_t(li)].reg};
        int ui = find_upval(f, name);
        if (ui >= 0) return {VarKind::Upvalue, ui};
        return {VarKind::Global, k_string(name)};
    }

    void add_local(std::string_view name, int reg) {
        if (f->locals.size() >= std::size_t(kMaxLocals))
            fail("Out of local registers when trying to allocate " + std::string(name) +
                 ": exceeded limit " + std::to_string(kMaxLocals));
        f->locals.push_back({name, reg, false});
    }
    // Ends a scope: drops its locals, closing upvalues when one was captured.
    void end_scope(std::size_t mark) {
        bool captured = false;
        int first = -1;
        for (std::size_t i = mark; i < f->locals.size(); ++i) {
            if (first < 0) first = f->locals[i].reg;
            captured = captured || f->locals[i].captured;
        }
        // Closing from the first register of the scope detaches captured variables before their
        // registers are reused by later code.
        if (captured) emit(make_abc(OP_CLOSEUPVALS, first, 0, 0));
        f->locals.resize(mark);
        // Also frees registers that belong to no local, so a for loop must set freereg again after
        // calling this.
        f->freereg = nactive();
    }

    // --- expressions
    static bool is_multi(const Expr* e) { return e->kind == EK::Call || e->kind == EK::Vararg; }

    // Folds an expression to a number when all its parts are literals, and emits nothing. `*out`
    // is meaningful only when the result is true.
    bool const_number(Expr* e, double* out) {
        // At level 0 a plain literal still counts as constant, so `x + 1` can use a K operand, but
        // `-1` is computed at run time.
        if (e->kind != EK::Number && opt_level < 1) return false;
        switch (e->kind) {
        case EK::Number:
            *out = static_cast<NumberExpr*>(e)->value;
            return true;
        case EK::Group:
            return const_number(static_cast<GroupExpr*>(e)->inner, out);
        case EK::Unary: {
            auto* u = static_cast<UnaryExpr*>(e);
            double v;
            if (u->op != UnOp::Neg || !const_number(u->operand, &v)) return false;
            *out = -v;
            return true;
        }
        case EK::Binary: {
            auto* b = static_cast<BinaryExpr*>(e);
            double l, r;
            if (!const_number(b->left, &l) || !const_number(b->right, &r)) return false;
            switch (b->op) {
            case BinOp::Add:
                *out = l + r;
                return true;
            case BinOp::Sub:
                *out = l - r;
                return true;
            case BinOp::Mul:
                *out = l * r;
                return true;
            case BinOp::Div:
                *out = l / r;
                return true;
            case BinOp::FloorDiv:
                *out = std::floor(l / r);
                return true;
            case BinOp::Mod:
                *out = l - std::floor(l / r) * r;
                // Floored modulo takes the divisor's sign: -5 % 3 is -5 - (-2 * 3), which is 1.
                return true;
            case BinOp::Pow:
                *out = std::pow(l, r);
                return true;
            default:
                return false;
            }
        }
        default:
            return false;
        }
    }

    void load_number(double n, int target) {
        // LOADN carries a whole number in the signed 16-bit D. Negative zero is sent to the
        // constants because the conversion to int would lose its sign; fractions, infinities and
        // NaN fail the range tests as well.
        if (n == std::floor(n) && n >= -32768 && n <= 32767 && !(n == 0 && std::signbit(n)))
            emit(make_ad(OP_LOADN, target, int(n)));
        else
            emit(make_ad(OP_LOADK, target, k_number(n)));
    }

    // Gives a register holding the value: a local's own register, or a fresh temporary.
    int expr_reg(Expr* e) {
        if (e->kind == EK::Name) {
            auto* n = static_cast<NameExpr*>(e);
            int li = find_local(f, n->name);
            // No copy is made, so callers must treat this register as read-only unless they mean
            // to change the variable.
            if (li >= 0) return f->locals[std::size_t(li)].reg;
        }
        int r = alloc(1);
        expr_to(e, r);
        return r;
    }

    // Evaluates into `target`. Forms that write the target before reading all their parts go
    // through a temporary when the target is a live local.
    void expr_to(Expr* e, int target) {
        int saved_line = line;
        line = e->line;
        // A register below nactive() holds a variable that the expression itself may read. In `t =
        // {t.x}`, creating the table directly in t would destroy the old value before t.x is
        // fetched.
        bool live = target < nactive();
        bool early = e->kind == EK::Table || e->kind == EK::IfElse ||
                     (e->kind == EK::Binary && (static_cast<BinaryExpr*>(e)->op == BinOp::And ||
                                                static_cast<BinaryExpr*>(e)->op == BinOp::Or));
        if (live && early) {
            int save = f->freereg;
            int t = alloc(1);
            expr_value(e, t);
            emit(make_abc(OP_MOVE, target, t, 0));
            f->freereg = save;
        } else {
            int save = f->freereg;
            expr_value(e, target);
            // Drops the temporaries of the subexpression; the target stays allocated if the caller
            // allocated it.
            f->freereg = save;
        }
        line = saved_line;
    }

    void expr_value(Expr* e, int target) {
        switch (e->kind) {
        case EK::Nil:
            emit(make_abc(OP_LOADNIL, target, 0, 0));
            break;
        case EK::True:
        case EK::False:
            // The third operand is 0, so execution goes on with the next instruction.
            emit(make_abc(OP_LOADB, target, e->kind == EK::True, 0));
            break;
        case EK::Number:
            load_number(static_cast<NumberExpr*>(e)->value, target);
            break;
        case EK::String:
            emit(make_ad(OP_LOADK, target, k_string(static_cast<StringExpr*>(e)->value)));
            break;
        case EK::Vararg:
            // The operand 2 asks for one value, as this is a single-value position.
            emit(make_abc(OP_GETVARARGS, target, 2, 0));
            break;
        case EK::Name: {
            Var v = resolve(static_cast<NameExpr*>(e)->name);
            if (v.kind == VarKind::Local) {
                if (v.index != target) emit(make_abc(OP_MOVE, target, v.index, 0));
            } else if (v.kind == VarKind::Upvalue) {
                emit(make_abc(OP_GETUPVAL, target, v.index, 0));
            } else {
                emit(make_abc(OP_GETGLOBAL, target, 0, 0));
                emit_aux(std::uint32_t(v.index));
            }
            break;
        }
        case EK::Field: {
            auto* fe = static_cast<FieldExpr*>(e);
            int obj = expr_reg(fe->obj);
            // A failing lookup is reported at the name's line, which can differ from the object's
            // in a chain spread over lines. expr_to restores the old line afterwards.
            line = fe->name_line;
            emit(make_abc(OP_GETTABLEKS, target, obj, 0));
            emit_aux(std::uint32_t(k_string(fe->name)));
            break;
        }
        case EK::Index: {
            auto* ie = static_cast<IndexExpr*>(e);
            int obj = expr_reg(ie->obj);
            double n;
            if (ie->key->kind == EK::String) {
                emit(make_abc(OP_GETTABLEKS, target, obj, 0));
                emit_aux(std::uint32_t(k_string(static_cast<StringExpr*>(ie->key)->value)));
            } else if (const_number(ie->key, &n) && n >= 1 && n <= 256 && n == std::floor(n)) {
                emit(make_abc(OP_GETTABLEN, target, obj, int(n) - 1));
            } else {
                int key = expr_reg(ie->key);
                emit(make_abc(OP_GETTABLE, target, obj, key));
            }
            break;
        }
        case EK::Call: {
            // A fresh temporary on top holds the call itself: its result needs no MOVE.
            if (target >= nactive() && target + 1 == f->freereg) f->freereg = target;
            int base = call(static_cast<CallExpr*>(e), 1);
            // A call builds its frame at the first free register, so a result meant for a local
            // has to be moved down.
            if (base != target) emit(make_abc(OP_MOVE, target, base, 0));
            break;
        }
        case EK::Function:
            closure(static_cast<FunctionExpr*>(e)->body, target, "");
            break;
        case EK::Table:
            table(static_cast<TableExpr*>(e), target);
            break;
        case EK::Binary:
            binary(static_cast<BinaryExpr*>(e), target);
            break;
        case EK::Unary: {
            auto* u = static_cast<UnaryExpr*>(e);
            double n;
            if (u->op == UnOp::Neg && const_number(e, &n)) {
                load_number(n, target);
                break;
            }
            int r = expr_reg(u->operand);
            // Evaluating the operand may have changed the line, and an error belongs to the
            // operator.
            line = e->line;
            int op = u->op == UnOp::Neg ? OP_MINUS : u->op == UnOp::Not ? OP_NOT : OP_LENGTH;
            emit(make_abc(op, target, r, 0));
            break;
        }
        case EK::Group:
            expr_to(static_cast<GroupExpr*>(e)->inner, target);
            break;
        case EK::IfElse: {
            auto* ie = static_cast<IfElseExpr*>(e);
            std::vector<int> ends;
            // Each condition jumps to the next test when false; otherwise its value is written and
            // a jump leaves the chain. Every branch writes the same target, so the result is in
            // one place at the end.
            for (std::uint32_t i = 0; i < ie->conds.size; ++i) {
                std::vector<int> next;
                cond_jump(ie->conds[i], false, next);
                expr_to(ie->values[i], target);
                ends.push_back(jump());
                patch_here(next);
            }
            expr_to(ie->otherwise, target);
            patch_here(ends);
            break;
        }
        case EK::Interp:
            interp(static_cast<InterpExpr*>(e), target);
            break;
        }
    }

    // Interpolated strings are string.format with "%*" for each expression.
    void interp(InterpExpr* e, int target) {
        std::string fmt;
        for (std::uint32_t i = 0; i < e->parts.size; ++i) {
            for (char c : e->parts[i]) {
                // A literal percent sign is doubled so that format prints it. `{a}% of {b}` has
                // the parts "", "% of " and "", which gives "%*%% of %*".
                if (c == '%') fmt += '%';
                fmt += c;
            }
            if (i + 1 < e->parts.size) fmt += "%*";
        }
        int save = f->freereg;
        int base = alloc(2);
        // The format string goes to base + 1, and NAMECALL then puts its `format` method in base
        // while keeping the string as the first argument.
        emit(make_ad(OP_LOADK, base + 1, k_string(fmt)));
        emit(make_abc(OP_NAMECALL, base, base + 1, 0));
        emit_aux(std::uint32_t(k_string("format")));
        for (std::uint32_t i = 0; i < e->exprs.size; ++i) expr_to(e->exprs[i], alloc(1));
        line = e->line;
        // The argument operand is one more than the count, and the string itself is an argument:
        // two expressions make 3 arguments, encoded as 4. The final 2 asks for one result.
        emit(make_abc(OP_CALL, base, int(e->exprs.size) + 2, 2));
        if (target != base) emit(make_abc(OP_MOVE, target, base, 0));
        f->freereg = save;
    }

    void binary(BinaryExpr* b, int target) {
        double n;
        // Folding is tried first, so an operation on constants costs a single load.
        if (const_number(b, &n)) {
            load_number(n, target);
            return;
        }
        switch (b->op) {
        case BinOp::And:
        case BinOp::Or: {
            expr_to(b->left, target);
            // Short circuit: the left value already sits in the target and stays as the result
            // when the jump is taken. For `a and b`, a false a skips b; otherwise b overwrites it.
            int j = cond(make_ad(b->op == BinOp::And ? OP_JUMPIFNOT : OP_JUMPIF, target, 0));
            expr_to(b->right, target);
            patch(j, pc());
            return;
        }
        case BinOp::Eq:
        case BinOp::Ne:
        case BinOp::Lt:
        case BinOp::Le:
        case BinOp::Gt:
        case BinOp::Ge: {
            std::vector<int> yes;
            cond_jump(b, true, yes);
            // Reached when the comparison is false: loads false and skips one instruction. A true
            // comparison lands on the second LOADB, which loads true and goes on.
            emit(make_abc(OP_LOADB, target, 0, 1));
            patch_here(yes);
            emit(make_abc(OP_LOADB, target, 1, 0));
            return;
        }
        case BinOp::Concat: {
            // Operands of a chain a .. b .. c go to consecutive registers.
            std::vector<Expr*> parts;
            collect_concat(b, parts);
            int save = f->freereg;
            int first = alloc(int(parts.size()));
            // CONCAT works on an unbroken register range, so each part is put in its own slot,
            // even one that is already in a local.
            for (std::size_t i = 0; i < parts.size(); ++i) expr_to(parts[i], first + int(i));
            line = b->op_line;
            emit(make_abc(OP_CONCAT, target, first, first + int(parts.size()) - 1));
            f->freereg = save;
            return;
        }
        default:
            break;
        }
        static const int kOps[] = {OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_IDIV, OP_MOD, OP_POW};
        static const BinOp kBin[] = {BinOp::Add,      BinOp::Sub, BinOp::Mul, BinOp::Div,
                                     BinOp::FloorDiv, BinOp::Mod, BinOp::Pow};
        int op = 0;
        // The two tables run in parallel: the operator's position in kBin picks the opcode in
        // kOps.
        for (int i = 0; i < 7; ++i)
            if (kBin[i] == b->op) op = kOps[i];
        int save = f->freereg;
        int l = expr_reg(b->left);
        if (const_number(b->right, &n)) {
            int ki = k_number(n);
            // The constant index must fit the 8-bit C operand; beyond 255 the number is loaded
            // into a register instead.
            if (ki <= 255) {
                line = b->op_line;
                // The K opcodes stand in the same order as the register ones, so one distance
                // converts them all: MUL becomes MULK. Reordering the opcode list would break
                // this.
                emit(make_abc(op + (OP_ADDK - OP_ADD), target, l, ki));
                f->freereg = save;
                return;
            }
        }
        int r = expr_reg(b->right);
        line = b->op_line;
        emit(make_abc(op, target, l, r));
        f->freereg = save;
    }

    void collect_concat(Expr* e, std::vector<Expr*>& out) {
        if (e->kind == EK::Binary && static_cast<BinaryExpr*>(e)->op == BinOp::Concat) {
            auto* b = static_cast<BinaryExpr*>(e);
            collect_concat(b->left, out);
            collect_concat(b->right, out);
        } else {
            // A parenthesised part is a Group and stays one operand with its own CONCAT.
            out.push_back(e);
        }
    }

    // Jumps to a patch in `list` when the condition's truth equals `when`; falls through else.
    void cond_jump(Expr* e, bool when, std::vector<int>& list) {
        int saved_line = line;
        line = e->line;
        switch (e->kind) {
        case EK::Group:
            cond_jump(static_cast<GroupExpr*>(e)->inner, when, list);
            line = saved_line;
            return;
        case EK::True:
        case EK::False:
        case EK::Nil:
            // A constant condition needs no test. For `while true`, `when` is false and nothing is
            // emitted, so the loop has no exit from its condition.
            if ((e->kind == EK::True) == when) list.push_back(jump());
            line = saved_line;
            return;
        case EK::Unary:
            if (static_cast<UnaryExpr*>(e)->op == UnOp::Not) {
                // `not` costs no instruction here: the operand is tested for the opposite outcome.
                cond_jump(static_cast<UnaryExpr*>(e)->operand, !when, list);
                line = saved_line;
                return;
            }
            break;
        case EK::Binary: {
            auto* b = static_cast<BinaryExpr*>(e);
            if (b->op == BinOp::And || b->op == BinOp::Or) {
                bool is_and = b->op == BinOp::And;
                if (is_and != when) {
                    // and/false: either side false jumps; or/true: either side true jumps.
                    cond_jump(b->left, when, list);
                    cond_jump(b->right, when, list);
                } else {
                    // The left side alone can settle that no jump happens. For `a and b` with
                    // `when` true, a false a goes to the skip point just after b's test, and a
                    // true b jumps to the list.
                    std::vector<int> skip;
                    cond_jump(b->left, !when, skip);
                    cond_jump(b->right, when, list);
                    patch_here(skip);
                }
                line = saved_line;
                return;
            }
            int op = -1;
            bool swap = false;
            switch (b->op) {
            case BinOp::Eq:
                op = when ? OP_JUMPIFEQ : OP_JUMPIFNOTEQ;
                break;
            case BinOp::Ne:
                op = when ? OP_JUMPIFNOTEQ : OP_JUMPIFEQ;
                break;
            case BinOp::Lt:
                // The negated form has its own opcode because with a NaN `not (a < b)` holds while
                // `a >= b` doesn't, so the opposite comparison can't stand in for it.
                op = when ? OP_JUMPIFLT : OP_JUMPIFNOTLT;
                break;
            case BinOp::Le:
                op = when ? OP_JUMPIFLE : OP_JUMPIFNOTLE;
                break;
            case BinOp::Gt:
                // There are no greater-than opcodes: `a > b` is tested as `b < a`.
                op = when ? OP_JUMPIFLT : OP_JUMPIFNOTLT;
                swap = true;
                break;
            case BinOp::Ge:
                op = when ? OP_JUMPIFLE : OP_JUMPIFNOTLE;
                swap = true;
                break;
            default:
                break;
            }
            double kn;
            // Swapped operands are excluded because the K form has its constant on the right of
            // the comparison; `x > 2` therefore loads 2 into a register.
            if (op >= 0 && !swap && op != OP_JUMPIFEQ && op != OP_JUMPIFNOTEQ &&
                const_number(b->right, &kn)) {
                // `x < 2`: the constant stays in the constant table.
                int save = f->freereg;
                int l = expr_reg(b->left);
                line = b->op_line;
                std::uint32_t aux = std::uint32_t(k_number(kn));
                // The four ordering opcodes and their K forms are listed in the same order, so
                // adding the distance keeps both the comparison and its negation. The constant
                // index sits in the AUX word and isn't bound to 8 bits.
                list.push_back(cond(make_ad(op + (OP_JUMPIFLTK - OP_JUMPIFLT), l, 0), &aux));
                f->freereg = save;
                line = saved_line;
                return;
            }
            if (op >= 0) {
                int save = f->freereg;
                int l = expr_reg(b->left);
                int r = expr_reg(b->right);
                // Swapped after both sides are evaluated, so side effects still happen from left
                // to right.
                if (swap) std::swap(l, r);
                line = b->op_line;
                std::uint32_t aux = std::uint32_t(r);
                list.push_back(cond(make_ad(op, l, 0), &aux));
                f->freereg = save;
                line = saved_line;
                return;
            }
            break;
        }
        default:
            break;
        }
        int save = f->freereg;
        // Any other expression is evaluated and tested for truth. A local is tested in its own
        // register without a copy.
        int r = expr_reg(e);
        list.push_back(cond(make_ad(when ? OP_JUMPIF : OP_JUMPIFNOT, r, 0)));
        f->freereg = save;
        line = saved_line;
    }

    // Puts `want` values of the expression at `target` upward (-1: all, up to the stack top).
    // `target` must be the first free register.
    void expr_multi(Expr* e, int target, int want) {
        if (e->kind == EK::Call) {
            int base = call(static_cast<CallExpr*>(e), want);
            (void)base;
        } else if (e->kind == EK::Vararg) {
            line = e->line;
            // An open count isn't allocated below, so the frame size is raised here to cover at
            // least the first register.
            if (f->maxstack < target + 1) f->maxstack = target + 1;
            emit(make_abc(OP_GETVARARGS, target, want + 1, 0));
        } else {
            expr_to(e, target);
            // A single value is padded with nil: for want 3, two LOADNILs follow.
            for (int i = 1; i < want; ++i) emit(make_abc(OP_LOADNIL, target + i, 0, 0));
        }
        // With a fixed count the registers are claimed again, since a call leaves freereg at a
        // point that depends on its result count.
        if (want > 0) {
            f->freereg = target;
            alloc(want);
        }
    }

    // Compiles the call with its function at the first free register; gives that register.
    // Leaves freereg just past the `nres` results (at the base for -1 or 0).
    int call(CallExpr* c, int nres) {
        int base = alloc(1);
        if (!c->method.empty()) {
            // Keeps base + 1 for the object, which NAMECALL writes there as the hidden first
            // argument. The object is evaluated above it.
            alloc(1);
            int obj = expr_reg(c->fn);
            line = c->method_line;
            emit(make_abc(OP_NAMECALL, base, obj, 0));
            emit_aux(std::uint32_t(k_string(c->method)));
            // Gives back a temporary used for the object, so the explicit arguments start right
            // after self.
            f->freereg = base + 2;
        } else {
            expr_to(c->fn, base);
            f->freereg = base + 1;
        }
        int nargs = c->method.empty() ? 0 : 1;
        bool multi = false;
        for (std::uint32_t i = 0; i < c->args.size; ++i) {
            Expr* a = c->args[i];
            // Only the last argument may expand. In `f(g(), h())`, g gives one value and h gives
            // all of its values.
            if (i + 1 == c->args.size && is_multi(a)) {
                expr_multi(a, f->freereg, -1);
                multi = true;
            } else {
                expr_to(a, alloc(1));
            }
            ++nargs;
        }
        line = c->line;
        // Chooses the line reported for the call: the opening parenthesis if there is one, but the
        // method name for a method call.
        if (c->style == ArgStyle::Parens) line = c->open_line;
        if (!c->method.empty()) line = c->method_line;
        // Counts are stored plus one so that 0 can mean "up to the stack top". `f(a, b)` as a
        // statement encodes 3 and 1; with nres -1 the last operand becomes 0.
        emit(make_abc(OP_CALL, base, multi ? 0 : nargs + 1, nres + 1));
        f->freereg = base;
        if (nres > 0) alloc(nres);
        return base;
    }

    void closure(FuncBody* body, int target, std::string_view name) {
        auto child = std::make_unique<Func>();
        child->parent = f;
        child->debugname = std::string(name);
        child->linedefined = body->open_line;
        Func* outer = f;
        int outer_line = line;
        // From here on emission and name lookup work on the child, until `f` is set back below.
        // Its parent pointer is what lets find_upval reach the enclosing variables.
        f = child.get();
        line = body->open_line;
        if (body->method) {
            // self takes register 0 ahead of the declared parameters and is counted in numparams.
            add_local("self", alloc(1));
        }
        for (const Binding& p : body->params) add_local(p.name, alloc(1));
        f->numparams = int(f->locals.size());
        f->vararg = body->vararg;
        if (f->vararg) emit(make_abc(OP_PREPVARARGS, f->numparams, 0, 0));
        block(body->body);
        line = body->end_line;
        // Ends every body, so execution can't run off its code when the source has no return. The
        // operand 1 means no values.
        emit(make_abc(OP_RETURN, 0, 1, 0));
        f = outer;
        line = outer_line;
        if (f->children.size() >= 32767) fail("Function too large: too many closures");
        f->children.push_back(std::move(child));
        // The child's index goes in the D operand, which is why the number of children is limited
        // above.
        emit(make_ad(OP_NEWCLOSURE, target, int(f->children.size()) - 1));
    }

    void table(TableExpr* t, int target) {
        int narray = 0, nhash = 0;
        for (const TableItem& it : t->items) (it.kind == TableItem::List ? narray : nhash)++;
        // The counts are size hints. The hash hint is capped to fit 8 bits, so a constructor with
        // 300 keyed items passes 255.
        emit(make_abc(OP_NEWTABLE, target, nhash > 255 ? 255 : nhash, 0));
        emit_aux(std::uint32_t(narray));
        int save = f->freereg;
        int pending = 0, first = -1, index = 1;
        auto flush = [&](bool multi) {
            if (pending == 0 && !multi) return;
            // Stores the pending values starting at `index`. After one full batch the next starts
            // at 17. An open last item passes 0, so everything up to the stack top is stored.
            emit(make_abc(OP_SETLIST, target, first, multi ? 0 : pending + 1));
            emit_aux(std::uint32_t(index));
            index += pending;
            pending = 0;
            f->freereg = save;
            first = -1;
        };
        for (std::uint32_t i = 0; i < t->items.size; ++i) {
            const TableItem& it = t->items[i];
            if (it.kind == TableItem::List) {
                // The pending values must stay consecutive from `first`. Keyed items in between
                // use registers above them and give those back before the next value is placed.
                if (first < 0) first = f->freereg;
                if (i + 1 == t->items.size && is_multi(it.value)) {
                    expr_multi(it.value, f->freereg, -1);
                    flush(true);
                } else {
                    expr_to(it.value, alloc(1));
                    ++pending;
                    if (pending == kListFlush) flush(false);
                }
                continue;
            }
            int inner = f->freereg;
            int val;
            if (it.kind == TableItem::Record) {
                val = expr_reg(it.value);
                emit(make_abc(OP_SETTABLEKS, val, target, 0));
                emit_aux(std::uint32_t(k_string(it.name)));
            } else {
                int key = expr_reg(it.key);
                val = expr_reg(it.value);
                emit(make_abc(OP_SETTABLE, val, target, key));
            }
            // Frees this item's key and value but keeps any list values still waiting below.
            f->freereg = inner;
        }
        flush(false);
        f->freereg = save;
    }

    // --- assignment targets
    struct LValue {
        enum { Local, Upvalue, Global, Field, Index } kind;
        int a = 0, b = 0; // register / index; object and key registers
        int k = -1;       // constant key for Field
    };

    LValue lvalue(Expr* e) {
        LValue lv{};
        line = e->line;
        if (e->kind == EK::Name) {
            Var v = resolve(static_cast<NameExpr*>(e)->name);
            lv.kind = v.kind == VarKind::Local     ? LValue::Local
                      : v.kind == VarKind::Upvalue ? LValue::Upvalue
                                                   : LValue::Global;
            // A register, an upvalue slot or a name constant, depending on the kind.
            lv.a = v.index;
        } else if (e->kind == EK::Field) {
            auto* fe = static_cast<FieldExpr*>(e);
            lv.kind = LValue::Field;
            lv.a = expr_reg(fe->obj);
            lv.k = k_string(fe->name);
        } else {
            auto* ie = static_cast<IndexExpr*>(e);
            lv.kind = LValue::Index;
            lv.a = expr_reg(ie->obj);
            if (ie->key->kind == EK::String) {
                // `t["x"]` is treated as `t.x`, with the key in the AUX word and no register spent
                // on it.
                lv.kind = LValue::Field;
                lv.k = k_string(static_cast<StringExpr*>(ie->key)->value);
            } else {
                lv.b = expr_reg(ie->key);
            }
        }
        return lv;
    }

    void store(const LValue& lv, int value) {
        switch (lv.kind) {
        case LValue::Local:
            // Nothing is emitted when the value was computed in the variable's own register, as
            // compound() does.
            if (lv.a != value) emit(make_abc(OP_MOVE, lv.a, value, 0));
            break;
        case LValue::Upvalue:
            emit(make_abc(OP_SETUPVAL, value, lv.a, 0));
            break;
        case LValue::Global:
            emit(make_abc(OP_SETGLOBAL, value, 0, 0));
            emit_aux(std::uint32_t(lv.a));
            break;
        case LValue::Field:
            emit(make_abc(OP_SETTABLEKS, value, lv.a, 0));
            emit_aux(std::uint32_t(lv.k));
            break;
        case LValue::Index:
            emit(make_abc(OP_SETTABLE, value, lv.a, lv.b));
            break;
        }
    }

    void load(const LValue& lv, int target) {
        switch (lv.kind) {
        case LValue::Local:
            if (lv.a != target) emit(make_abc(OP_MOVE, target, lv.a, 0));
            break;
        case LValue::Upvalue:
            emit(make_abc(OP_GETUPVAL, target, lv.a, 0));
            break;
        case LValue::Global:
            emit(make_abc(OP_GETGLOBAL, target, 0, 0));
            emit_aux(std::uint32_t(lv.a));
            break;
        case LValue::Field:
            emit(make_abc(OP_GETTABLEKS, target, lv.a, 0));
            emit_aux(std::uint32_t(lv.k));
            break;
        case LValue::Index:
            emit(make_abc(OP_GETTABLE, target, lv.a, lv.b));
            break;
        }
    }

    // Evaluates the list into `n` consecutive registers from `base` (the first free one).
    void expr_list(const Span<Expr*>& values, int base, int n) {
        int count = int(values.size);
        for (int i = 0; i < count; ++i) {
            Expr* v = values[std::size_t(i)];
            // The last value fills whatever is left. In `local a, b, c = 1, f()`, 1 goes to base
            // and f is asked for two results at base + 1. If there are more values than names, it
            // gives one value like the others.
            if (i == count - 1 && is_multi(v) && n > i) {
                f->freereg = base + i;
                expr_multi(v, base + i, n - i);
                return;
            }
            f->freereg = base + i;
            int r = alloc(1);
            // Surplus values are evaluated too, for their side effects, and land beyond the
            // registers the caller uses.
            expr_to(v, r);
        }
        // Missing values become nil, which also gives `local a, b` its initial state.
        for (int i = count; i < n; ++i) {
            f->freereg = base + i;
            emit(make_abc(OP_LOADNIL, alloc(1), 0, 0));
        }
        f->freereg = base + (count > n ? count : n);
    }

    // --- statements
    void block(const Block& b) {
        for (Stat* s : b.stats) {
            stat(s);
            // A statement's temporaries end with it; what stays allocated is the registers up to
            // the newest local.
            f->freereg = nactive();
        }
    }

    void scoped_block(const Block& b) {
        std::size_t mark = f->locals.size();
        block(b);
        end_scope(mark);
    }

    void stat(Stat* s) {
        line = s->line;
        switch (s->kind) {
        case SK::Local: {
            auto* ls = static_cast<LocalStat*>(s);
            int n = int(ls->names.size);
            int base = f->freereg;
            if (n == 1 && ls->values.size == 1) {
                expr_to(ls->values[0], alloc(1));
            } else {
                expr_list(ls->values, base, n);
            }
            f->freereg = base + n;
            if (f->freereg > f->maxstack) f->maxstack = f->freereg;
            // The names are added after the values are compiled, so in `local x = x` the
            // right-hand x is the outer one.
            for (int i = 0; i < n; ++i) add_local(ls->names[std::size_t(i)].name, base + i);
            break;
        }
        case SK::LocalFunction: {
            auto* lf = static_cast<LocalFunctionStat*>(s);
            int r = alloc(1);
            // The name is added before the body is compiled, so the function can call itself
            // through an upvalue.
            add_local(lf->name.name, r);
            closure(lf->body, r, lf->name.name);
            break;
        }
        case SK::Function: {
            auto* fs = static_cast<FunctionStat*>(s);
            std::string_view name = fs->method;
            if (name.empty()) {
                Expr* t = fs->target;
                // The name is for debugging only. A target such as `a.b.c` contributes its last
                // part.
                name = t->kind == EK::Name    ? static_cast<NameExpr*>(t)->name
                       : t->kind == EK::Field ? static_cast<FieldExpr*>(t)->name
                                              : std::string_view();
            }
            if (!fs->method.empty()) {
                // `function a.b:c()` evaluates a.b and stores the closure in its field c; the
                // hidden self parameter is added in closure().
                int obj = expr_reg(fs->target);
                int r = alloc(1);
                closure(fs->body, r, name);
                line = fs->line;
                emit(make_abc(OP_SETTABLEKS, r, obj, 0));
                emit_aux(std::uint32_t(k_string(fs->method)));
            } else {
                LValue lv = lvalue(fs->target);
                int r = alloc(1);
                closure(fs->body, r, name);
                line = fs->line;
                store(lv, r);
            }
            break;
        }
        case SK::Assign:
            assign(static_cast<AssignStat*>(s));
            break;
        case SK::Compound:
            compound(static_cast<CompoundStat*>(s));
            break;
        case SK::Call:
            call(static_cast<CallExpr*>(static_cast<CallStat*>(s)->call), 0);
            break;
        case SK::Do:
            scoped_block(static_cast<DoStat*>(s)->body);
            break;
        case SK::While: {
            auto* ws = static_cast<WhileStat*>(s);
            int start = pc();
            std::vector<int> exits;
            cond_jump(ws->cond, false, exits);
            f->loops.push_back({{}, {}, nactive()});
            std::size_t mark = f->locals.size();
            block(ws->body);
            patch_here(f->loops.back().continues);
            // Any CLOSEUPVALS comes before the back edge, so closures made in one pass keep
            // variables separate from the next pass.
            end_scope(mark);
            line = ws->end_line;
            patch(emit(make_e(OP_JUMPBACK, 0)), start);
            end_loop(exits);
            break;
        }
        case SK::Repeat: {
            auto* rs = static_cast<RepeatStat*>(s);
            int start = pc();
            f->loops.push_back({{}, {}, nactive()});
            std::size_t mark = f->locals.size();
            block(rs->body);
            patch_here(f->loops.back().continues);
            line = rs->until_line;
            std::vector<int> exits;
            // The condition is compiled while the body's locals are still in scope, as `until` may
            // refer to them.
            cond_jump(rs->cond, true, exits);
            bool captured = false;
            // Checked after the condition, because a closure inside the condition can capture a
            // body local too.
            for (std::size_t i = mark; i < f->locals.size(); ++i)
                captured = captured || f->locals[i].captured;
            int first = mark < f->locals.size() ? f->locals[mark].reg : nactive();
            if (captured) emit(make_abc(OP_CLOSEUPVALS, first, 0, 0));
            patch(emit(make_e(OP_JUMPBACK, 0)), start);
            patch_here(exits);
            // Both ways out of the test need the close: the one above serves another pass, this
            // one serves leaving the loop.
            if (captured) emit(make_abc(OP_CLOSEUPVALS, first, 0, 0));
            f->locals.resize(mark);
            f->freereg = nactive();
            std::vector<int> none;
            end_loop(none);
            break;
        }
        case SK::If: {
            auto* is = static_cast<IfStat*>(s);
            std::vector<int> ends;
            for (std::uint32_t i = 0; i < is->conds.size; ++i) {
                std::vector<int> next;
                cond_jump(is->conds[i], false, next);
                scoped_block(is->blocks[i]);
                // The last block of an if without else needs no jump, as it already ends where the
                // others would land.
                if (i + 1 < is->conds.size || is->has_else) ends.push_back(jump());
                patch_here(next);
            }
            if (is->has_else) scoped_block(is->otherwise);
            patch_here(ends);
            break;
        }
        case SK::NumFor:
            num_for(static_cast<NumForStat*>(s));
            break;
        case SK::GenFor:
            gen_for(static_cast<GenForStat*>(s));
            break;
        case SK::Return: {
            auto* rs = static_cast<ReturnStat*>(s);
            int n = int(rs->values.size);
            if (n == 0) {
                emit(make_abc(OP_RETURN, 0, 1, 0));
            } else if (n == 1 && !is_multi(rs->values[0])) {
                // A single plain value is returned from where it is, so returning a local needs no
                // copy.
                int r = expr_reg(rs->values[0]);
                line = s->line;
                emit(make_abc(OP_RETURN, r, 2, 0));
            } else {
                int base = f->freereg;
                bool multi = is_multi(rs->values[std::size_t(n - 1)]);
                for (int i = 0; i < n; ++i) {
                    Expr* v = rs->values[std::size_t(i)];
                    if (i == n - 1 && multi)
                        expr_multi(v, f->freereg, -1);
                    else
                        expr_to(v, alloc(1));
                }
                line = s->line;
                emit(make_abc(OP_RETURN, base, multi ? 0 : n + 1, 0));
            }
            break;
        }
        case SK::Break:
            if (f->loops.empty()) fail("break statement must be inside a loop");
            f->loops.back().breaks.push_back(jump());
            break;
        case SK::Continue:
            if (f->loops.empty()) fail("continue statement must be inside a loop");
            f->loops.back().continues.push_back(jump());
            break;
        }
    }

    // Closes a loop: breaks land past it, closing its locals' upvalues when one was captured.
    void end_loop(std::vector<int>& exits) {
        LoopInfo loop = std::move(f->loops.back());
        f->loops.pop_back();
        patch_here(exits);
        patch_here(loop.breaks);
        // A break skips the body's own scope end, so the close is repeated here from the loop's
        // first register. The normal exits pass through it as well.
        if (loop.captured) emit(make_abc(OP_CLOSEUPVALS, loop.reg_base, 0, 0));
        if (!f->loops.empty() && loop.captured) f->loops.back().captured = true;
    }

    void assign(AssignStat* s) {
        int nt = int(s->targets.size);
        if (nt == 1 && s->values.size == 1) {
            Expr* t = s->targets[0];
            if (t->kind == EK::Name) {
                Var v = resolve(static_cast<NameExpr*>(t)->name);
                if (v.kind == VarKind::Local) {
                    // The value is computed straight into the variable; expr_to adds a temporary
                    // when the expression would overwrite it too early.
                    expr_to(s->values[0], v.index);
                    return;
                }
            }
            LValue lv = lvalue(t);
            int r = expr_reg(s->values[0]);
            line = s->eq_line;
            store(lv, r);
            return;
        }
        std::vector<LValue> lvs;
        for (Expr* t : s->targets) lvs.push_back(lvalue(t));
        int base = f->freereg;
        // All values are in temporaries before the first store, which makes `a, b = b, a` a swap.
        expr_list(s->values, base, nt);
        line = s->eq_line;
        for (int i = 0; i < nt; ++i) store(lvs[std::size_t(i)], base + i);
    }

    void compound(CompoundStat* s) {
        static const BinOp kBin[] = {BinOp::Add,      BinOp::Sub, BinOp::Mul, BinOp::Div,
                                     BinOp::FloorDiv, BinOp::Mod, BinOp::Pow, BinOp::Concat};
        static const int kOps[] = {OP_ADD,  OP_SUB, OP_MUL, OP_DIV,
                                   OP_IDIV, OP_MOD, OP_POW, OP_CONCAT};
        int op = OP_ADD;
        for (int i = 0; i < 8; ++i)
            if (kBin[i] == s->op) op = kOps[i];
        LValue lv = lvalue(s->target);
        if (op == OP_CONCAT) {
            // CONCAT needs neighbouring registers, so even a local is first copied next to the
            // value.
            int first = alloc(2);
            load(lv, first);
            expr_to(s->value, first + 1);
            line = s->op_line;
            emit(make_abc(OP_CONCAT, first, first, first + 1));
            store(lv, first);
            return;
        }
        // A local is updated in place, and load() and store() then emit nothing. Other targets are
        // read into a temporary, changed and written back.
        int cur = lv.kind == LValue::Local ? lv.a : alloc(1);
        load(lv, cur);
        double n;
        line = s->op_line;
        if (const_number(s->value, &n) && k_number(n) <= 255) {
            // The second k_number call finds the constant added by the test above and gives the
            // same index.
            emit(make_abc(op + (OP_ADDK - OP_ADD), cur, cur, k_number(n)));
        } else {
            int r = expr_reg(s->value);
            line = s->op_line;
            emit(make_abc(op, cur, cur, r));
        }
        store(lv, cur);
    }

    void num_for(NumForStat* s) {
        int base = alloc(4);
        // Evaluated in source order, although the registers are laid out as limit, step, index and
        // variable.
        expr_to(s->from, base + 2);
        expr_to(s->to, base);
        if (s->step)
            expr_to(s->step, base + 1);
        else
            emit(make_ad(OP_LOADN, base + 1, 1));
        line = s->line;
        int prep = cond(make_ad(OP_FORNPREP, base, 0));
        int body = pc();
        f->loops.push_back({{}, {}, base + 3});
        std::size_t mark = f->locals.size();
        // The body sees a fourth register apart from the index, so assigning to the variable
        // doesn't change the index register.
        add_local(s->var.name, base + 3);
        block(s->body);
        patch_here(f->loops.back().continues);
        end_scope(mark);
        // end_scope dropped freereg below the loop's own registers; they are still in use by
        // FORNLOOP.
        f->freereg = base + 4;
        line = s->line;
        int loop = cond(make_ad(OP_FORNLOOP, base, 0));
        patch(loop, body);
        // The entry test jumps here, past the loop instruction, when there is nothing to run.
        patch(prep, pc());
        std::vector<int> none;
        end_loop(none);
    }

    void gen_for(GenForStat* s) {
        int base = alloc(3);
        // A single call such as `pairs(t)` is asked for three results, which fill the generator,
        // state and control registers; missing ones become nil.
        expr_list(s->exprs, base, 3);
        f->freereg = base + 3;
        int nvars = int(s->vars.size);
        line = s->line;
        int prep = cond(make_ad(OP_FORGPREP, base, 0));
        int body = pc();
        f->loops.push_back({{}, {}, base + 3});
        std::size_t mark = f->locals.size();
        // At least three registers are set aside here even for a single variable, which raises
        // maxstack accordingly.
        int vars = alloc(nvars < 3 ? 3 : nvars);
        for (int i = 0; i < nvars; ++i) add_local(s->vars[std::size_t(i)].name, vars + i);
        block(s->body);
        patch_here(f->loops.back().continues);
        end_scope(mark);
        f->freereg = base + 3;
        line = s->line;
        // The entry jump goes to the generator call, not to the body, so the first set of values
        // is fetched and tested before the body runs.
        patch(prep, pc());
        emit(make_abc(OP_FORGCALL, base, nvars, 0));
        int loop = cond(make_ad(OP_FORGLOOP, base, 0));
        patch(loop, body);
        std::vector<int> none;
        end_loop(none);
    }
};

// --- serialisation

struct Writer {
    std::string out;
    void byte(int b) { out.push_back(char(b)); }
    void varint(std::uint64_t v) {
        do {
            // Seven bits at a time, lowest first, with the high bit marking that more follow: 300
            // becomes AC 02. Zero still takes one byte.
            std::uint8_t b = v & 0x7f;
            v >>= 7;
            if (v) b |= 0x80;
            out.push_back(char(b));
        } while (v);
    }
    void raw(const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }
    void str(const std::string& s) {
        varint(s.size());
        out += s;
    }
    void func(const Func& f) {
        byte(f.numparams);
        byte(f.vararg);
        byte(f.maxstack);
        byte(int(f.upvals.size()));
        varint(std::uint64_t(f.linedefined));
        str(f.debugname);
        varint(f.code.size());
        // Words are copied in the machine's own byte order.
        raw(f.code.data(), f.code.size() * 4);
        int last = 0;
        for (int l : f.lines) {
            varint(std::uint64_t(std::int64_t(l - last) << 1 ^ (std::int64_t(l - last) >> 63)));
            last = l;
        }
        varint(f.k.size());
        for (const Const& c : f.k) {
            byte(c.kind);
            if (c.kind == K_NUMBER) raw(&c.n, 8);
            if (c.kind == K_STRING) str(c.s);
        }
        varint(f.children.size());
        // Children follow in index order, matching the D operands of NEWCLOSURE.
        for (const auto& c : f.children) func(*c);
        for (const UpDesc& u : f.upvals) {
            byte(u.instack);
            byte(u.index);
            str(std::string(u.name));
        }
    }
};

char* finish(const std::string& block, std::size_t* outsize) {
    // The result comes from malloc and passes to the caller, who releases it with free. On failure
    // the result is null and the size 0.
    char* out = static_cast<char*>(std::malloc(block.size()));
    if (!out) {
        *outsize = 0;
        return nullptr;
    }
    std::memcpy(out, block.data(), block.size());
    *outsize = block.size();
    return out;
}

char* error_block(int line, const std::string& message, std::size_t* outsize) {
    // The count constructor is needed to get a string that holds one zero byte; that byte tells an
    // error block from bytecode, which starts with the magic.
    std::string b(1, '\0');
    b += ":" + std::to_string(line) + ": " + message;
    return finish(b, outsize);
}

} // namespace

std::uint32_t checksum(const unsigned char* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    // The unsigned product wraps modulo 2^32, which the hash depends on.
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

namespace {

// Compiles the chunk once; `long_jumps` gives every conditional jump the long form.
std::string compile_chunk(const char* source, std::size_t size, int opt_level, bool long_jumps) {
    // The arena must outlive the Func tree, whose names are views, so both stay in scope until
    // Writer has copied the text.
    Arena arena;
    Chunk chunk = parse(std::string_view(source, size), arena);
    Func main;
    // The main chunk is compiled as a vararg function with no fixed parameters.
    main.vararg = true;
    main.linedefined = 0;
    Compiler c;
    c.long_jumps = long_jumps;
    c.opt_level = opt_level;
    c.f = &main;
    c.emit(make_abc(OP_PREPVARARGS, 0, 0, 0));
    c.block(chunk.body);
    c.line = chunk.last_line;
    c.emit(make_abc(OP_RETURN, 0, 1, 0));
    Writer w;
    w.raw(kMagic, 3);
    w.byte(kBytecodeVersion);
    w.func(main);
    std::uint32_t sum =
        checksum(reinterpret_cast<const unsigned char*>(w.out.data()) + 4, w.out.size() - 4);
    w.raw(&sum, 4);
    return std::move(w.out);
}

} // namespace

char* compile_source(const char* source, std::size_t size, int opt_level, std::size_t* outsize) {
    try {
        try {
            return finish(compile_chunk(source, size, opt_level, false), outsize);
        } catch (const JumpOutOfRange&) {
            // Starts again from the source. This handler lies inside the outer try, so an error in
            // the second pass is still reported as a block, and long jumps can't raise
            // JumpOutOfRange again.
            return finish(compile_chunk(source, size, opt_level, true), outsize);
        }
    } catch (const SyntaxError& e) {
        return error_block(e.line, e.message, outsize);
    } catch (const CompileError& e) {
        return error_block(e.line, e.message, outsize);
    } catch (const std::bad_alloc&) {
        return error_block(0, "not enough memory", outsize);
    }
}

} // namespace tessaline::luau::vm
