// The VM's register bytecode. An instruction is 32 bits: op in the low byte, then A, B, C, or A
// and a signed 16-bit D, or a signed 24-bit E. Some instructions take the next word as AUX.
//
// Block layout: "TBC" magic, version byte, then the body, then a 32-bit FNV-1a checksum of the
// body. A block starting with a zero byte carries a compile error: ":line: message".
#pragma once

#include <cstdint>

namespace tessaline::luau::vm {

constexpr char kMagic[3] = {'T', 'B', 'C'};
constexpr std::uint8_t kBytecodeVersion = 2;

// Each line: name, then what the operands mean. Jumps are relative to the next instruction.
#define TESSALINE_VM_OPS(X)                                                                        \
    X(NOP)         /* */                                                                           \
    X(LOADNIL)     /* A: R[A] = nil */                                                             \
    X(LOADB)       /* A B C: R[A] = B; pc += C */                                                  \
    X(LOADN)       /* A D: R[A] = D */                                                             \
    X(LOADK)       /* A D: R[A] = K[D] */                                                          \
    X(MOVE)        /* A B: R[A] = R[B] */                                                          \
    X(GETGLOBAL)   /* A AUX: R[A] = env[K[AUX]] */                                                 \
    X(SETGLOBAL)   /* A AUX: env[K[AUX]] = R[A] */                                                 \
    X(GETUPVAL)    /* A B: R[A] = U[B] */                                                          \
    X(SETUPVAL)    /* A B: U[B] = R[A] */                                                          \
    X(CLOSEUPVALS) /* A: close upvalues at or above R[A] */                                        \
    X(GETTABLE)    /* A B C: R[A] = R[B][R[C]] */                                                  \
    X(SETTABLE)    /* A B C: R[B][R[C]] = R[A] */                                                  \
    X(GETTABLEKS)  /* A B AUX: R[A] = R[B][K[AUX]] */                                              \
    X(SETTABLEKS)  /* A B AUX: R[B][K[AUX]] = R[A] */                                              \
    X(GETTABLEN)   /* A B C: R[A] = R[B][C + 1] */                                                 \
    X(SETTABLEN)   /* A B C: R[B][C + 1] = R[A] */                                                 \
    X(NEWCLOSURE)  /* A D: R[A] = closure of child proto D */                                      \
    X(NAMECALL)    /* A B AUX: R[A + 1] = R[B]; R[A] = R[B][K[AUX]] */                             \
    X(CALL)        /* A B C: call R[A] with B - 1 args (0: to top), C - 1 results (0: to top) */   \
    X(RETURN)      /* A B: return B - 1 values from R[A] (0: to top) */                            \
    X(JUMP)        /* E */                                                                         \
    X(JUMPBACK)    /* E: a loop's back edge, where the interrupt runs */                           \
    X(JUMPIF)      /* A D */                                                                       \
    X(JUMPIFNOT)   /* A D */                                                                       \
    X(JUMPIFEQ)    /* A D AUX: jump if R[A] == R[AUX] */                                           \
    X(JUMPIFNOTEQ) /* A D AUX */                                                                   \
    X(JUMPIFLT)    /* A D AUX: jump if R[A] < R[AUX] */                                            \
    X(JUMPIFNOTLT) /* A D AUX */                                                                   \
    X(JUMPIFLE)    /* A D AUX */                                                                   \
    X(JUMPIFNOTLE) /* A D AUX */                                                                   \
    X(ADD)         /* A B C: R[A] = R[B] + R[C], and so on */                                      \
    X(SUB)                                                                                         \
    X(MUL)                                                                                         \
    X(DIV)                                                                                         \
    X(IDIV)                                                                                        \
    X(MOD)                                                                                         \
    X(POW)                                                                                         \
    X(ADDK) /* A B C: R[A] = R[B] + K[C], and so on */                                             \
    X(SUBK)                                                                                        \
    X(MULK)                                                                                        \
    X(DIVK)                                                                                        \
    X(IDIVK)                                                                                       \
    X(MODK)                                                                                        \
    X(POWK)                                                                                        \
    X(CONCAT)       /* A B C: R[A] = R[B] .. ... .. R[C] */                                        \
    X(NOT)          /* A B */                                                                      \
    X(MINUS)        /* A B */                                                                      \
    X(LENGTH)       /* A B */                                                                      \
    X(NEWTABLE)     /* A B AUX: B hash slots, AUX array slots */                                   \
    X(SETLIST)      /* A B C AUX: R[A][AUX + i] = R[B + i], C - 1 values (0: to top) */            \
    X(FORNPREP)     /* A D: R[A] limit, R[A+1] step, R[A+2] index, R[A+3] variable */              \
    X(FORNLOOP)     /* A D */                                                                      \
    X(FORGPREP)     /* A D: R[A] generator, R[A+1] state, R[A+2] control */                        \
    X(FORGCALL)     /* A B: R[A+3 ..] = B results of the generator */                              \
    X(FORGLOOP)     /* A D: loop while R[A+3] is not nil */                                        \
    X(GETVARARGS)   /* A B: R[A ..] = B - 1 varargs (0: to top) */                                 \
    X(PREPVARARGS)  /* A: fixed parameter count */                                                 \
    X(JUMPIFLTK)    /* A D AUX: jump if R[A] < K[AUX] (a number) */                                \
    X(JUMPIFNOTLTK) /* A D AUX */                                                                  \
    X(JUMPIFLEK)    /* A D AUX */                                                                  \
    X(JUMPIFNOTLEK) /* A D AUX */

enum Op : std::uint8_t {
#define X(name) OP_##name,
    TESSALINE_VM_OPS(X)
#undef X
        OP_COUNT
};

inline int insn_op(std::uint32_t i) {
    return int(i & 0xff);
}
inline int insn_a(std::uint32_t i) {
    return int((i >> 8) & 0xff);
}
inline int insn_b(std::uint32_t i) {
    return int((i >> 16) & 0xff);
}
inline int insn_c(std::uint32_t i) {
    return int(i >> 24);
}
inline int insn_d(std::uint32_t i) {
    return std::int32_t(i) >> 16;
}
inline int insn_e(std::uint32_t i) {
    return std::int32_t(i) >> 8;
}

inline std::uint32_t make_abc(int op, int a, int b, int c) {
    return std::uint32_t(op) | std::uint32_t(a) << 8 | std::uint32_t(b) << 16 |
           std::uint32_t(c) << 24;
}
inline std::uint32_t make_ad(int op, int a, int d) {
    return std::uint32_t(op) | std::uint32_t(a) << 8 | std::uint32_t(std::uint16_t(d)) << 16;
}
inline std::uint32_t make_e(int op, int e) {
    return std::uint32_t(op) | (std::uint32_t(e) << 8);
}

// Whether the op is followed by an AUX word.
inline bool op_has_aux(int op) {
    switch (op) {
    case OP_GETGLOBAL:
    case OP_SETGLOBAL:
    case OP_GETTABLEKS:
    case OP_SETTABLEKS:
    case OP_NAMECALL:
    case OP_JUMPIFEQ:
    case OP_JUMPIFNOTEQ:
    case OP_JUMPIFLT:
    case OP_JUMPIFNOTLT:
    case OP_JUMPIFLE:
    case OP_JUMPIFNOTLE:
    case OP_JUMPIFLTK:
    case OP_JUMPIFNOTLTK:
    case OP_JUMPIFLEK:
    case OP_JUMPIFNOTLEK:
    case OP_NEWTABLE:
    case OP_SETLIST:
        return true;
    default:
        return false;
    }
}

// Constant kinds in the block.
enum ConstKind : std::uint8_t { K_NIL, K_FALSE, K_TRUE, K_NUMBER, K_STRING };

std::uint32_t checksum(const unsigned char* p, std::size_t n);

} // namespace tessaline::luau::vm
