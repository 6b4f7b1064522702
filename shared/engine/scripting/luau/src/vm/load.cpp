// luau_compile and luau_load: blocks our compiler made, checked (version, checksum, every
// operand in range) before any of it runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytecode.h"
#include "compiler.h"
#include "luacode.h"
#include "object.h"

using namespace tessaline::luau::vm;

namespace {

// Nesting of functions in one block: the parser's recursion limit, since every nested function
// takes at least one of its levels, so whatever compiles loads.
constexpr int kMaxProtoDepth = 1000;

struct Reader {
    lua_State* L;
    const unsigned char* p;
    const unsigned char* end;
    String* source;
    bool ok = true;

    bool need(std::size_t n) {
        if (std::size_t(end - p) < n) ok = false;
        return ok;
    }
    int byte() { return need(1) ? *p++ : 0; }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (!need(1)) return 0;
            std::uint8_t b = *p++;
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    String* str() {
        std::uint64_t n = varint();
        if (!ok || !need(n)) return nullptr;
        String* s = new_string(L, reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
};

// Every operand in range, every jump onto an instruction (not into an AUX word), and the
// code ends in a RETURN. `aux` has one byte per word, for marking AUX words.
bool verify(Proto* f, std::uint8_t* aux_words) {
    std::memset(aux_words, 0, std::size_t(f->ncode));
    for (int pc = 0; pc < f->ncode; ++pc) {
        int op = insn_op(f->code[pc]);
        if (op >= OP_COUNT) return false;
        if (op_has_aux(op)) {
            if (pc + 1 >= f->ncode) return false;
            aux_words[++pc] = 1;
        }
    }
    for (int pc = 0; pc < f->ncode; ++pc) {
        std::uint32_t i = f->code[pc];
        int op = insn_op(i);
        if (op >= OP_COUNT) return false;
        int next = pc + 1 + (op_has_aux(op) ? 1 : 0);
        if (next > f->ncode) return false;
        std::uint32_t aux = op_has_aux(op) ? f->code[pc + 1] : 0;
        int a = insn_a(i), b = insn_b(i), c = insn_c(i);
        int ms = f->maxstack;
        auto reg = [&](int r) { return r < ms; };
        auto target = [&](int off) {
            return next + off >= 0 && next + off < f->ncode && !aux_words[next + off];
        };
        auto kstr = [&](std::uint32_t kk) {
            return kk < std::uint32_t(f->nk) && f->k[kk].tt == TSTRING;
        };
        bool good = true;
        switch (op) {
        case OP_NOP:
        case OP_PREPVARARGS:
            break;
        case OP_LOADNIL:
        case OP_LOADN:
        case OP_CLOSEUPVALS:
            good = reg(a);
            break;
        case OP_LOADB:
            good = reg(a) && target(c);
            break;
        case OP_LOADK:
            good = reg(a) && insn_d(i) >= 0 && insn_d(i) < f->nk;
            break;
        case OP_MOVE:
        case OP_NOT:
        case OP_MINUS:
        case OP_LENGTH:
            good = reg(a) && reg(b);
            break;
        case OP_GETGLOBAL:
        case OP_SETGLOBAL:
            good = reg(a) && kstr(aux);
            break;
        case OP_GETUPVAL:
        case OP_SETUPVAL:
            good = reg(a) && b < f->nups;
            break;
        case OP_GETTABLE:
        case OP_SETTABLE:
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_DIV:
        case OP_IDIV:
        case OP_MOD:
        case OP_POW:
            good = reg(a) && reg(b) && reg(c);
            break;
        case OP_CONCAT:
            good = reg(a) && reg(b) && reg(c) && b <= c;
            break;
        case OP_GETTABLEKS:
        case OP_SETTABLEKS:
            good = reg(a) && reg(b) && kstr(aux);
            break;
        case OP_NAMECALL:
            good = a + 1 < ms && reg(b) && kstr(aux);
            break;
        case OP_GETTABLEN:
        case OP_SETTABLEN:
            good = reg(a) && reg(b);
            break;
        case OP_ADDK:
        case OP_SUBK:
        case OP_MULK:
        case OP_DIVK:
        case OP_IDIVK:
        case OP_MODK:
        case OP_POWK:
            good = reg(a) && reg(b) && c < f->nk && f->k[c].tt == TNUMBER;
            break;
        case OP_NEWCLOSURE:
            good = reg(a) && insn_d(i) >= 0 && insn_d(i) < f->np;
            break;
        case OP_CALL:
            good = reg(a) && a + b <= ms + 1 && (c == 0 || a + c - 1 <= ms);
            break;
        case OP_RETURN:
            good = a + (b ? b - 1 : 0) <= ms;
            break;
        case OP_JUMP:
        case OP_JUMPBACK:
            good = target(insn_e(i));
            break;
        case OP_JUMPIF:
        case OP_JUMPIFNOT:
            good = reg(a) && target(insn_d(i));
            break;
        case OP_JUMPIFEQ:
        case OP_JUMPIFNOTEQ:
        case OP_JUMPIFLT:
        case OP_JUMPIFNOTLT:
        case OP_JUMPIFLE:
        case OP_JUMPIFNOTLE:
            good = reg(a) && aux < std::uint32_t(ms) && target(insn_d(i));
            break;
        case OP_JUMPIFLTK:
        case OP_JUMPIFNOTLTK:
        case OP_JUMPIFLEK:
        case OP_JUMPIFNOTLEK:
            good = reg(a) && aux < std::uint32_t(f->nk) && f->k[aux].tt == TNUMBER &&
                   target(insn_d(i));
            break;
        case OP_NEWTABLE:
            good = reg(a) && aux <= (1u << 26);
            break;
        case OP_SETLIST:
            good = reg(a) && reg(b) && (c == 0 || b + c - 1 <= ms) && aux >= 1 && aux < (1u << 26);
            break;
        case OP_FORNPREP:
        case OP_FORNLOOP:
            good = a + 3 < ms && target(insn_d(i));
            break;
        case OP_FORGPREP:
        case OP_FORGLOOP:
            good = a + 5 < ms && target(insn_d(i));
            break;
        case OP_FORGCALL:
            good = a + 5 < ms && a + 3 + b <= ms && b >= 1;
            break;
        case OP_GETVARARGS:
            good = reg(a) && a + (b ? b - 1 : 0) <= ms;
            break;
        default:
            good = false;
        }
        if (!good) return false;
        pc = next - 1;
    }
    // Control must not run off the end: the last instruction (an AUX word that reads as one
    // doesn't count) is a RETURN.
    return f->ncode > 0 && !aux_words[f->ncode - 1] && insn_op(f->code[f->ncode - 1]) == OP_RETURN;
}

Proto* read_proto(Reader& r, int depth) {
    lua_State* L = r.L;
    if (depth > kMaxProtoDepth) {
        r.ok = false;
        return nullptr;
    }
    Proto* f = new_proto(L);
    // The proto is reachable from nothing yet: keep it on the stack while it fills.
    check_stack(L, 1);
    set_gc(*L->top, f, TFUNCTION);
    L->top->tt = TPROTO;
    ++L->top;
    f->source = r.source;
    f->numparams = std::uint8_t(r.byte());
    f->is_vararg = std::uint8_t(r.byte());
    f->maxstack = std::uint8_t(r.byte());
    int nups = r.byte();
    if (f->numparams > f->maxstack) r.ok = false; // parameters live in registers
    f->linedefined = int(r.varint() & 0x7fffffff);
    String* name = r.str();
    f->debugname = name && name->len ? name : nullptr;
    std::uint64_t ncode = r.varint();
    if (!r.ok || ncode == 0 || ncode > (1u << 24) || !r.need(ncode * 4)) {
        r.ok = false;
        return nullptr;
    }
    f->code = new_array<std::uint32_t>(L, ncode);
    f->ncode = int(ncode);
    f->lineinfo = new_array<int>(L, ncode);
    std::memcpy(f->code, r.p, ncode * 4);
    r.p += ncode * 4;
    std::int64_t line = 0;
    for (std::uint64_t i = 0; i < ncode; ++i) {
        std::uint64_t z = r.varint();
        if (z > 0xffffffffu) r.ok = false; // deltas fit 32 bits
        std::int64_t delta = std::int64_t(z >> 1) ^ -std::int64_t(z & 1);
        line += delta;
        if (line < 0 || line > 0x7fffffff) r.ok = false;
        f->lineinfo[i] = r.ok ? int(line) : 0;
        if (!r.ok) return nullptr;
    }
    std::uint64_t nk = r.varint();
    if (!r.ok || nk > 65536) {
        r.ok = false;
        return nullptr;
    }
    f->k = new_array<Value>(L, nk);
    for (std::uint64_t i = 0; i < nk; ++i) set_nil(f->k[i]);
    f->nk = int(nk);
    for (std::uint64_t i = 0; i < nk && r.ok; ++i) {
        int kind = r.byte();
        switch (kind) {
        case K_NIL:
            break;
        case K_FALSE:
        case K_TRUE:
            set_bool(f->k[i], kind == K_TRUE);
            break;
        case K_NUMBER: {
            double d = 0;
            if (r.need(8)) std::memcpy(&d, r.p, 8), r.p += 8;
            set_number(f->k[i], d);
            break;
        }
        case K_STRING:
            if (String* s = r.str()) set_gc(f->k[i], s, TSTRING);
            break;
        default:
            r.ok = false;
        }
    }
    std::uint64_t np = r.varint();
    if (!r.ok || np > 32767) {
        r.ok = false;
        return nullptr;
    }
    f->p = new_array<Proto*>(L, np);
    for (std::uint64_t i = 0; i < np; ++i) f->p[i] = nullptr;
    f->np = int(np);
    for (std::uint64_t i = 0; i < np && r.ok; ++i) {
        f->p[i] = read_proto(r, depth + 1);
        if (f->p[i]) --L->top; // now reachable from this proto
    }
    if (!r.ok) return nullptr;
    f->upnames = new_array<String*>(L, std::size_t(nups));
    for (int i = 0; i < nups; ++i) f->upnames[i] = nullptr;
    f->nups = nups;
    f->updesc = new_array<std::uint8_t>(L, 2 * std::size_t(nups));
    for (int i = 0; i < nups && r.ok; ++i) {
        f->updesc[2 * i] = std::uint8_t(r.byte());
        f->updesc[2 * i + 1] = std::uint8_t(r.byte());
        f->upnames[i] = r.str();
    }
    auto* aux = static_cast<std::uint8_t*>(mem_alloc(L, std::size_t(f->ncode)));
    bool good = r.ok && verify(f, aux);
    mem_free(L, aux, std::size_t(f->ncode));
    if (!good) {
        r.ok = false;
        return nullptr;
    }
    return f;
}

// Upvalue descriptors must name registers and upvalues that exist in the enclosing function.
bool verify_upvalues(Proto* f) {
    for (int i = 0; i < f->np; ++i) {
        Proto* c = f->p[i];
        for (int u = 0; u < c->nups; ++u) {
            int idx = c->updesc[2 * u + 1];
            if (c->updesc[2 * u] ? idx >= f->maxstack : idx >= f->nups) return false;
        }
        if (!verify_upvalues(c)) return false;
    }
    return true;
}

} // namespace

// Of the options, the optimisation level decides folding; every debug level keeps line info
// and function names, which error texts and tracebacks carry.
char* luau_compile(const char* source, size_t size, lua_CompileOptions* options, size_t* outsize) {
    size_t dummy = 0;
    int opt_level = options ? options->optimizationLevel : 1;
    return compile_source(source, size, opt_level, outsize ? outsize : &dummy);
}

int luau_load(lua_State* L, const char* chunkname, const char* data, size_t size, int env) {
    char id[LUA_IDSIZE];
    chunk_id(id, sizeof id, chunkname);
    Value envv;
    if (env) {
        envv = *(env > 0 ? L->ci->base + env - 1 : L->top + env);
    } else {
        set_gc(envv, L->gt, TTABLE);
    }
    if (size > 0 && data[0] == '\0') {
        lua_pushfstringL(L, "%s%.*s", id, int(size - 1), data + 1);
        return 1;
    }
    auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (size < 8 || std::memcmp(data, kMagic, 3) != 0) {
        lua_pushfstringL(L, "%s: bytecode is not a compiled script", id);
        return 1;
    }
    if (bytes[3] != kBytecodeVersion) {
        lua_pushfstringL(L, "%s: bytecode version mismatch (expected %d, got %d)", id,
                         kBytecodeVersion, bytes[3]);
        return 1;
    }
    std::uint32_t sum;
    std::memcpy(&sum, data + size - 4, 4);
    if (checksum(bytes + 4, size - 8) != sum) {
        lua_pushfstringL(L, "%s: bytecode is corrupt (checksum mismatch)", id);
        return 1;
    }
    // An offset, not a pointer: reading anchors protos on the stack, which may move it.
    std::ptrdiff_t saved = L->top - L->stack;
    Reader r{L, bytes + 4, bytes + size - 4, nullptr};
    r.source = new_string(L, chunkname);
    check_stack(L, 2);
    set_gc(*L->top++, r.source, TSTRING);
    Proto* main = read_proto(r, 0);
    if (!r.ok || !main || r.p != r.end || !verify_upvalues(main) || main->nups != 0 ||
        envv.tt != TTABLE) {
        L->top = L->stack + saved;
        lua_pushfstringL(L, "%s: bytecode is malformed", id);
        return 1;
    }
    Closure* cl = new_lclosure(L, 0, static_cast<Table*>(envv.gc), main);
    L->top = L->stack + saved;
    set_gc(*L->top++, cl, TFUNCTION);
    gc_check(L);
    return 0;
}
