// The string library, with a pattern matcher written from the pattern language's documented
// rules. Result sizes are checked before building, and long matches reach the interrupt.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "lualib.h"
#include "object.h"

using namespace tessaline::luau::vm;

namespace {

// Implements the script-visible string functions over the VM's C API; `luaopen_string` registers
// them and makes them reachable from string values. `find`, `match`, `gmatch` and `gsub` share one
// backtracking matcher: `init_match` fills a `Match`, `do_match` walks the pattern and recurses
// through its helpers, and `push_captures` turns the surviving captures into results. Results that
// have to be assembled piece by piece grow in a `Buf` and are pushed once at the end. `pack`,
// `packsize` and `unpack` all read their format through `option_at`, so they agree on sizes and
// padding.
constexpr std::size_t kMaxString = std::size_t(1) << 30; // largest string a function builds
// Also the length of `Match::capture`. `start_capture` tests against it before writing, so `level`
// stays within the array.
constexpr int kMaxCaptures = 32;
// A nested `do_match` starts further along the pattern than its caller, so depth grows with the
// captures and repeats in the pattern, not with the subject's length. The cap bounds C stack use.
constexpr int kMaxMatchDepth = 200;      // nested matcher calls
constexpr int kInterruptSteps = 1 << 14; // matcher steps between interrupt calls
constexpr std::size_t kInterruptBytes = std::size_t(1) << 20; // bytes compared between calls

// Counts bytes that a plain search compares: a long needle over a long subject costs their
// product, so the search reaches the interrupt as it goes.
struct SearchWork {
    lua_State* L;
    std::size_t done = 0;
    // Charges the full n even when the comparison stopped early. With a 1000-byte needle the
    // interrupt runs after 1049 positions, the first count to reach 1048576.
    void add(std::size_t n) {
        done += n;
        if (done < kInterruptBytes) return;
        done = 0;
        if (auto f = lua_callbacks(L)->interrupt) f(L, -1);
    }
};

// Owns a block from the state's allocator and releases it when the scope ends. Keep `len` <= `cap`
// <= `kMaxString`, and keep `cap` equal to the size last given to `mem_realloc`, because the old
// size is passed back on the next resize and on free.
struct Buf {
    lua_State* L;
    char* p = nullptr;
    std::size_t len = 0, cap = 0;
    ~Buf() { mem_free(L, p, cap); }
    // Room for n more bytes: the capacity doubles, never past the largest string.
    void reserve_more(std::size_t n) {
        if (n <= cap - len) return;
        // The room left is found by subtraction, because `len + n` could wrap for a huge n, while
        // `kMaxString - len` cannot since `len` stays within the limit.
        if (n > kMaxString - len) luaL_errorL(L, "resulting string too large");
        // With cap 64, len 60 and n 100, 160 bytes are needed: 128 is too small, so the new
        // capacity is 256.
        std::size_t nc = cap ? cap * 2 : 64;
        while (nc < len + n) nc *= 2;
        // `reserve` can leave a capacity that is not a power of two, so doubling may overshoot the
        // limit. The clamped size still fits, since `len + n` was checked above.
        if (nc > kMaxString) nc = kMaxString;
        p = static_cast<char*>(mem_realloc(L, p, cap, nc));
        cap = nc;
    }
    void add(const char* s, std::size_t n) {
        reserve_more(n);
        // `p` may still be null when nothing has been stored, and `memcpy` must not be given a
        // null pointer even for zero bytes.
        if (n) std::memcpy(p + len, s, n);
        len += n;
    }
    void add(char c) { add(&c, 1); }
    void fill(char c, std::size_t n) {
        if (!n) return;
        reserve_more(n);
        std::memset(p + len, c, n);
        len += n;
    }
    // Room for n bytes in all, counted by the state's allocator before anything is copied.
    void reserve(std::size_t n) {
        if (n <= cap) return;
        if (n > kMaxString) luaL_errorL(L, "resulting string too large");
        p = static_cast<char*>(mem_realloc(L, p, cap, n));
        cap = n;
    }
    void push() { lua_pushlstring(L, p ? p : "", len); }
};

// Doubles to integers for %d and friends, saturating instead of overflowing.
long long to_int64(double d) {
    if (std::isnan(d)) return 0;
    // The bound is 2^63, which itself does not fit in a long long, hence >= here. Casting an
    // out-of-range double is undefined behaviour, so both ends are handled before the cast.
    if (d >= 9.2233720368547758e18) return LLONG_MAX;
    if (d <= -9.2233720368547758e18) return LLONG_MIN;
    return static_cast<long long>(d);
}

// Converts a relative position (negative counts from the end) to 1-based, as Luau's string
// functions take them.
long long posrelat(long long pos, std::size_t len) {
    if (pos >= 0) return pos;
    // A position before the first byte becomes 0. Callers raise a start of 0 to 1, while an end of
    // 0 leaves an empty range.
    if (std::size_t(-pos) > len) return 0;
    // Position -3 in a 5-byte string gives 5 - 3 + 1 = 3.
    return static_cast<long long>(len) + pos + 1;
}

int s_len(lua_State* L) {
    size_t l;
    luaL_checklstring(L, 1, &l);
    lua_pushinteger(L, int(l));
    return 1;
}

int s_sub(lua_State* L) {
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    long long i = posrelat(luaL_checkinteger(L, 2), l);
    long long j = posrelat(luaL_optinteger(L, 3, -1), l);
    // Both ends are clamped to the string, so out-of-range positions shorten the slice instead of
    // failing. For "hello" with start -3 and no end, i is 3 and j is 5, which copies three bytes
    // from offset 2.
    if (i < 1) i = 1;
    if (j > static_cast<long long>(l)) j = static_cast<long long>(l);
    if (i <= j)
        lua_pushlstring(L, s + i - 1, size_t(j - i + 1));
    else
        lua_pushliteral(L, "");
    return 1;
}

// Applies F to each byte. The cast to unsigned char matters: the ctype functions behind F accept 0
// to 255 or EOF, and a plain char above 127 could arrive negative.
template <int (*F)(int)> int s_map(lua_State* L) {
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    Buf b{L};
    for (size_t i = 0; i < l; ++i) b.add(char(F(static_cast<unsigned char>(s[i]))));
    b.push();
    return 1;
}

int s_rep(lua_State* L) {
    size_t l, lsep;
    const char* s = luaL_checklstring(L, 1, &l);
    int n = luaL_checkinteger(L, 2);
    const char* sep = luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    // Checked before anything is allocated. The multiplication is done in 64 bits so that a large
    // n cannot wrap to a small product.
    if ((l + lsep) * static_cast<unsigned long long>(n) > kMaxString)
        luaL_errorL(L, "resulting string too large");
    // One piece, then the result doubles itself: a few large copies instead of n small ones.
    std::size_t unit = l + lsep, total = unit * std::size_t(n) - lsep;
    Buf b{L};
    b.reserve(total + lsep);
    b.add(s, l);
    b.add(sep, lsep);
    // The filled part starts at a unit boundary and holds whole units, so copying from the start
    // continues the sequence. For "ab" three times with ",", the unit is 3 and the total 8: the
    // length goes 3, 6, then 8 with a last chunk of 2, giving "ab,ab,ab".
    while (b.len < total) {
        std::size_t chunk = b.len < total - b.len ? b.len : total - b.len;
        std::memcpy(b.p + b.len, b.p, chunk);
        b.len += chunk;
    }
    // With n = 1 the loop does not run and the buffer still holds a trailing separator; setting
    // the length to the total drops it.
    b.len = total;
    b.push();
    return 1;
}

int s_reverse(lua_State* L) {
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    Buf b{L};
    for (size_t i = l; i > 0; --i) b.add(s[i - 1]);
    b.push();
    return 1;
}

int s_byte(lua_State* L) {
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    long long i = posrelat(luaL_optinteger(L, 2, 1), l);
    // The end defaults to the converted start, so a call without an end returns a single byte.
    long long j = posrelat(luaL_optinteger(L, 3, int(i)), l);
    if (i < 1) i = 1;
    if (j > static_cast<long long>(l)) j = static_cast<long long>(l);
    if (i > j) return 0;
    int n = int(j - i + 1);
    // One stack slot is needed per byte returned, so the room has to be secured before the pushes.
    luaL_checkstack(L, n, "string slice too long");
    for (int k = 0; k < n; ++k) lua_pushinteger(L, static_cast<unsigned char>(s[i + k - 1]));
    return n;
}

int s_char(lua_State* L) {
    int n = lua_gettop(L);
    Buf b{L};
    for (int i = 1; i <= n; ++i) {
        int c = luaL_checkinteger(L, i);
        // Converting to unsigned turns a negative value into a large one, so one comparison
        // rejects both sides of 0 to 255.
        luaL_argcheck(L, unsigned(c) <= 255u, i, "value out of range");
        b.add(char(c));
    }
    b.push();
    return 1;
}

// --- patterns

struct Match {
    // State of one matching run. The pointers lead into Lua strings, so those strings must stay
    // reachable while the `Match` is used. `level` and `capture` are what backtracking has to
    // undo: a helper that changes them restores them when the rest of the pattern fails.
    const char* src_init;
    const char* src_end;
    const char* p_end;
    lua_State* L;
    int level;
    int depth;
    int steps;
    struct {
        const char* init;
        std::ptrdiff_t len; // -1 unfinished, -2 position
    } capture[kMaxCaptures];
};

constexpr std::ptrdiff_t kCapUnfinished = -1;
constexpr std::ptrdiff_t kCapPosition = -2;

const char* do_match(Match* ms, const char* s, const char* p);

// Returns the position just after one single-character item: a plain byte, a `%x` pair or a whole
// set. A repeat suffix, if there is one, is at the returned pointer.
const char* class_end(Match* ms, const char* p) {
    if (*p++ == '%') {
        if (p == ms->p_end) luaL_errorL(ms->L, "malformed pattern (ends with '%%')");
        return p + 1;
    }
    if (p[-1] == '[') {
        if (*p == '^') ++p;
        // The first member is consumed before the test for ']', so a ']' directly after '[' or
        // '[^' is an ordinary member: "[]]" is a set holding just ']'.
        do {
            if (p == ms->p_end) luaL_errorL(ms->L, "malformed pattern (missing ']')");
            // An escaped byte is skipped together with its '%', so "%]" does not close the set.
            if (*(p++) == '%' && p < ms->p_end) ++p;
        } while (*p != ']');
        return p + 1;
    }
    return p;
}

bool single_class(int c, int cl) {
    bool r;
    switch (std::tolower(cl)) {
    case 'a':
        r = std::isalpha(c);
        break;
    case 'c':
        r = std::iscntrl(c);
        break;
    case 'd':
        r = std::isdigit(c);
        break;
    case 'g':
        r = std::isgraph(c);
        break;
    case 'l':
        r = std::islower(c);
        break;
    case 'p':
        r = std::ispunct(c);
        break;
    case 's':
        r = std::isspace(c);
        break;
    case 'u':
        r = std::isupper(c);
        break;
    case 'w':
        r = std::isalnum(c);
        break;
    case 'x':
        r = std::isxdigit(c);
        break;
    default:
        // A byte that is not a class letter stands for itself, which is how "%." matches a dot.
        return cl == c;
    }
    // An upper-case letter selects the complement, so "%D" accepts whatever "%d" rejects.
    return std::isupper(cl) ? !r : r;
}

// p points at the '[' and ec at the closing ']'. `sig` is the answer to give when a member
// matches: true for a normal set, false for one opened with '^'.
bool match_set(int c, const char* p, const char* ec) {
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        ++p;
    }
    while (++p < ec) {
        if (*p == '%') {
            ++p;
            if (single_class(c, static_cast<unsigned char>(*p))) return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            // A '-' forms a range when a member follows it before the closing bracket. In "[a-]"
            // the position after '-' is ec, so 'a' and '-' are both taken literally. Bounds are
            // compared as unsigned bytes, so ranges above 127 work.
            p += 2;
            if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p))
                return sig;
        } else if (static_cast<unsigned char>(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

bool single_match(Match* ms, const char* s, const char* p, const char* ep) {
    // No item consumes past the end of the subject. Items that may match nothing are accepted by
    // `do_match` after this returns false.
    if (s >= ms->src_end) return false;
    int c = static_cast<unsigned char>(*s);
    switch (*p) {
    case '.':
        return true;
    case '%':
        return single_class(c, static_cast<unsigned char>(*(p + 1)));
    case '[':
        return match_set(c, p, ep - 1);
    default:
        return static_cast<unsigned char>(*p) == c;
    }
}

// p points at the two delimiters. With "()" on "(a(b)c)d" the count goes 1, 2, 1, 0 and the result
// points at 'd'.
const char* match_balance(Match* ms, const char* s, const char* p) {
    if (p + 1 >= ms->p_end) luaL_errorL(ms->L, "malformed pattern (missing arguments to '%%b')");
    if (*s != *p) return nullptr;
    int b = *p, e = *(p + 1), cont = 1;
    while (++s < ms->src_end) {
        // The closing byte is tested first, so when both delimiters are the same the next
        // occurrence closes the run instead of nesting deeper.
        if (*s == e) {
            if (--cont == 0) return s + 1;
        } else if (*s == b) {
            ++cont;
        }
    }
    return nullptr;
}

void step(Match* ms) {
    if (++ms->steps >= kInterruptSteps) {
        ms->steps = 0;
        if (auto f = lua_callbacks(ms->L)->interrupt) f(ms->L, -1);
    }
}

// Greedy repeat: takes the longest run, then gives back one byte at a time until the rest of the
// pattern matches. For "a*ab" on "aaab" the run is 3; the rest fails there and succeeds with 2.
const char* max_expand(Match* ms, const char* s, const char* p, const char* ep) {
    std::ptrdiff_t i = 0;
    while (single_match(ms, s + i, p, ep)) ++i;
    while (i >= 0) {
        step(ms);
        const char* r = do_match(ms, s + i, ep + 1);
        if (r) return r;
        --i;
    }
    return nullptr;
}

// Lazy repeat: tries the rest of the pattern first and consumes one more byte after each failure.
// "a.-c" on "abcbc" therefore stops at the first 'c' and matches "abc".
const char* min_expand(Match* ms, const char* s, const char* p, const char* ep) {
    for (;;) {
        step(ms);
        const char* r = do_match(ms, s, ep + 1);
        if (r) return r;
        if (single_match(ms, s, p, ep))
            ++s;
        else
            return nullptr;
    }
}

const char* start_capture(Match* ms, const char* s, const char* p, std::ptrdiff_t what) {
    if (ms->level >= kMaxCaptures) luaL_errorL(ms->L, "too many captures");
    ms->capture[ms->level].init = s;
    ms->capture[ms->level].len = what;
    ms->level++;
    const char* r = do_match(ms, s, p);
    // The capture was opened for this attempt alone. Without the decrement, a later alternative
    // would see a stale extra capture.
    if (!r) ms->level--;
    return r;
}

// Searches from the newest capture down, so ')' closes the innermost one still open. Position
// captures have a different marker and are passed over.
int capture_to_close(Match* ms) {
    int level = ms->level;
    for (--level; level >= 0; --level)
        if (ms->capture[level].len == kCapUnfinished) return level;
    luaL_errorL(ms->L, "invalid pattern capture");
}

const char* end_capture(Match* ms, const char* s, const char* p) {
    int l = capture_to_close(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char* r = do_match(ms, s, p);
    // Marks the capture as open again, so that a retry by an earlier repeat can close it at
    // another place.
    if (!r) ms->capture[l].len = kCapUnfinished;
    return r;
}

int check_capture(Match* ms, int l) {
    l -= '1';
    // Rejects a reference to a capture that is still open, as in "(%1)", since its length is not
    // known yet. The message adds 1 back to show the number as written in the pattern.
    if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
        luaL_errorL(ms->L, "invalid capture index %%%d", l + 1);
    return l;
}

const char* match_capture(Match* ms, const char* s, int l) {
    l = check_capture(ms, l);
    std::size_t len = std::size_t(ms->capture[l].len);
    // The length test comes first so that `memcmp` stays inside the subject. A position capture
    // holds -2, which becomes a huge size here, so a back-reference to one fails to match.
    if (std::size_t(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0)
        return s + len;
    return nullptr;
}

// Matches the pattern from p against the subject from s and returns the end of the match, or null.
// Items with a single possible outcome advance s and p in the loop; captures and repeats recurse
// with the rest of the pattern, so a non-null result means that everything up to `p_end` matched.
const char* do_match(Match* ms, const char* s, const char* p) {
    if (++ms->depth > kMaxMatchDepth) luaL_errorL(ms->L, "pattern too complex");
    struct Depth {
        Match* ms;
        // Undoes the increment on each of the many returns below, so `depth` counts just the calls
        // that are active.
        ~Depth() { --ms->depth; }
    } guard{ms};
    while (p != ms->p_end) {
        step(ms);
        switch (*p) {
        case '(':
            if (*(p + 1) == ')') return start_capture(ms, s, p + 2, kCapPosition);
            return start_capture(ms, s, p + 1, kCapUnfinished);
        case ')':
            return end_capture(ms, s, p + 1);
        case '$':
            // '$' is an anchor when it is the last byte of the pattern; elsewhere it falls through
            // and matches a literal '$'.
            if (p + 1 == ms->p_end) return s == ms->src_end ? s : nullptr;
            break;
        case '%':
            switch (*(p + 1)) {
            case 'b':
                s = match_balance(ms, s, p + 2);
                if (!s) return nullptr;
                // Skips "%b" and its two delimiters.
                p += 4;
                continue;
            case 'f': {
                p += 2;
                if (*p != '[') luaL_errorL(ms->L, "missing '[' after '%%f' in pattern");
                const char* ep = class_end(ms, p);
                // Both edges of the subject count as a zero byte. "%f[%a]" thus matches at the
                // start of "THE": the previous byte is 0, not a letter, and the current one is
                // 'T'. No input is consumed, so s stays put.
                int prev = s == ms->src_init ? 0 : static_cast<unsigned char>(*(s - 1));
                int cur = s < ms->src_end ? static_cast<unsigned char>(*s) : 0;
                if (!match_set(prev, p, ep - 1) && match_set(cur, p, ep - 1)) {
                    p = ep;
                    continue;
                }
                return nullptr;
            }
            default:
                if (std::isdigit(static_cast<unsigned char>(*(p + 1)))) {
                    s = match_capture(ms, s, static_cast<unsigned char>(*(p + 1)));
                    if (!s) return nullptr;
                    p += 2;
                    continue;
                }
            }
            break;
        default:
            break;
        }
        const char* ep = class_end(ms, p);
        if (!single_match(ms, s, p, ep)) {
            // These three suffixes allow zero occurrences, so the item is skipped and matching
            // goes on at the same s. '+' is absent because it needs at least one.
            if (*ep == '*' || *ep == '?' || *ep == '-') {
                p = ep + 1;
                continue;
            }
            return nullptr;
        }
        switch (*ep) {
        case '?': {
            // Tries with the byte taken first; if the rest fails, the loop goes on after the '?'
            // without consuming it.
            const char* r = do_match(ms, s + 1, ep + 1);
            if (r) return r;
            p = ep + 1;
            continue;
        }
        case '+':
            // One occurrence has already matched at s, so the remainder behaves like '*' from s +
            // 1.
            return max_expand(ms, s + 1, p, ep);
        case '*':
            return max_expand(ms, s, p, ep);
        case '-':
            return min_expand(ms, s, p, ep);
        default:
            ++s;
            p = ep;
            continue;
        }
    }
    return s;
}

void push_onecapture(Match* ms, int i, const char* s, const char* e) {
    // A pattern without captures acts as if the whole match were capture 0. This is what lets "%1"
    // in a `gsub` replacement work for such patterns.
    if (i >= ms->level) {
        if (i == 0)
            lua_pushlstring(ms->L, s, size_t(e - s));
        else
            luaL_errorL(ms->L, "invalid capture index");
        return;
    }
    std::ptrdiff_t l = ms->capture[i].len;
    if (l == kCapUnfinished) luaL_errorL(ms->L, "unfinished capture");
    if (l == kCapPosition)
        lua_pushinteger(ms->L, int(ms->capture[i].init - ms->src_init + 1));
    else
        lua_pushlstring(ms->L, ms->capture[i].init, size_t(l));
}

int push_captures(Match* ms, const char* s, const char* e) {
    // A null s suppresses the whole-match result. `find` relies on this, as it has already pushed
    // the two positions.
    int n = ms->level == 0 && s ? 1 : ms->level;
    luaL_checkstack(ms->L, n, "too many captures");
    for (int i = 0; i < n; ++i) push_onecapture(ms, i, s, e);
    return n;
}

// Decides whether `find` can use the plain byte search. `strchr` also finds the terminating zero,
// so a pattern containing a zero byte counts as special and goes to the matcher.
bool no_specials(const char* p, std::size_t l) {
    for (std::size_t i = 0; i < l; ++i)
        if (std::strchr("^$*+?.([%-", p[i])) return false;
    return true;
}

void init_match(Match* ms, lua_State* L, const char* s, std::size_t ls, const char* p,
                std::size_t lp) {
    ms->L = L;
    ms->src_init = s;
    ms->src_end = s + ls;
    ms->p_end = p + lp;
    ms->level = 0;
    ms->depth = 0;
    ms->steps = 0;
}

int str_find_aux(lua_State* L, bool find) {
    size_t ls, lp;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    long long init = posrelat(luaL_optinteger(L, 3, 1), ls);
    if (init < 1) init = 1;
    // A start one past the last byte is allowed, because an empty match is possible there.
    if (init > static_cast<long long>(ls) + 1) {
        lua_pushnil(L);
        return 1;
    }
    if (find && (lua_toboolean(L, 4) || no_specials(p, lp))) {
        const char* hit = nullptr;
        if (lp == 0)
            hit = s + init - 1;
        else {
            SearchWork work{L};
            for (const char* q = s + init - 1; q + lp <= s + ls; ++q) {
                if (std::memcmp(q, p, lp) == 0) {
                    hit = q;
                    break;
                }
                work.add(lp);
            }
        }
        if (hit) {
            lua_pushinteger(L, int(hit - s + 1));
            // The end position is inclusive: a 3-byte needle found at offset 2 gives 3 and 5. An
            // empty needle gives an end one less than its start.
            lua_pushinteger(L, int(hit - s + lp));
            return 2;
        }
        lua_pushnil(L);
        return 1;
    }
    Match ms;
    const char* s1 = s + init - 1;
    // '^' is removed here rather than handled in `do_match`, where it would match as a literal
    // byte. It limits the loop below to one attempt.
    bool anchor = *p == '^';
    if (anchor) {
        ++p;
        --lp;
    }
    init_match(&ms, L, s, ls, p, lp);
    // Tries successive start positions, including the one at `src_end`, where a pattern that can
    // match nothing still succeeds. `steps` is not reset between tries, so many short failures add
    // up to an interrupt as well.
    do {
        ms.level = 0;
        ms.depth = 0;
        if (const char* e = do_match(&ms, s1, p)) {
            if (find) {
                lua_pushinteger(L, int(s1 - s + 1));
                lua_pushinteger(L, int(e - s));
                return push_captures(&ms, nullptr, nullptr) + 2;
            }
            return push_captures(&ms, s1, e);
        }
    } while (s1++ < ms.src_end && !anchor);
    lua_pushnil(L);
    return 1;
}

int s_find(lua_State* L) {
    return str_find_aux(L, true);
}
int s_match(lua_State* L) {
    return str_find_aux(L, false);
}

// One iterator step. The upvalues hold the subject, the pattern and the offset to resume from;
// returning no values ends the loop.
int gmatch_aux(lua_State* L) {
    size_t ls, lp;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
    Match ms;
    init_match(&ms, L, s, ls, p, lp);
    for (const char* src = s + int(lua_tonumber(L, lua_upvalueindex(3))); src <= ms.src_end;
         ++src) {
        ms.level = 0;
        ms.depth = 0;
        if (const char* e = do_match(&ms, src, p)) {
            int newstart = int(e - s);
            // After an empty match the next search must start one byte later, or the same match
            // would repeat forever. With an empty pattern on "abc" the matches are at offsets 0 to
            // 3, and the stored offset 4 then ends the iteration.
            if (e == src) ++newstart;
            lua_pushinteger(L, newstart);
            lua_replace(L, lua_upvalueindex(3));
            return push_captures(&ms, src, e);
        }
    }
    return 0;
}

int s_gmatch(lua_State* L) {
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    // Drops extra arguments so that the three values on the stack are exactly the closure's
    // upvalues, in the order `gmatch_aux` reads them.
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosurek(L, gmatch_aux, "gmatch", 3, nullptr);
    return 1;
}

// Appends the replacement for the match from s to e. It reads the replacement from stack slot 3,
// so the caller must keep its arguments in place, and it leaves the stack as it found it.
void add_value(Match* ms, Buf& b, const char* s, const char* e, int tr) {
    lua_State* L = ms->L;
    if (tr == LUA_TSTRING || tr == LUA_TNUMBER) {
        size_t l;
        const char* news = lua_tolstring(L, 3, &l);
        for (size_t i = 0; i < l; ++i) {
            if (news[i] != '%') {
                b.add(news[i]);
            } else {
                ++i;
                if (i >= l) luaL_errorL(L, "invalid use of '%%' in replacement string");
                if (!std::isdigit(static_cast<unsigned char>(news[i]))) {
                    if (news[i] != '%') luaL_errorL(L, "invalid use of '%%' in replacement string");
                    b.add('%');
                } else if (news[i] == '0') {
                    b.add(s, size_t(e - s));
                } else {
                    // '1' maps to index 0. The capture may be a position, which is a number, so it
                    // goes through `luaL_tolstring`; that pushes a second value, hence the pop of
                    // two.
                    push_onecapture(ms, news[i] - '1', s, e);
                    size_t cl;
                    const char* c = luaL_tolstring(L, -1, &cl);
                    b.add(c, cl);
                    lua_pop(L, 2);
                }
            }
        }
        return;
    }
    if (tr == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        int n = push_captures(ms, s, e);
        lua_call(L, n, 1);
    } else {
        // A table is looked up by the first capture, or by the whole match when there are none.
        push_onecapture(ms, 0, s, e);
        lua_gettable(L, 3);
    }
    // Nil or false from the function or table means no replacement: the matched text is kept,
    // though `s_gsub` still counts the match.
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        b.add(s, size_t(e - s));
        return;
    }
    if (!lua_isstring(L, -1))
        luaL_errorL(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    size_t l;
    const char* r = lua_tolstring(L, -1, &l);
    b.add(r, l);
    lua_pop(L, 1);
}

int s_gsub(lua_State* L) {
    size_t srcl, lp;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checklstring(L, 2, &lp);
    int tr = lua_type(L, 3);
    // The default is the greatest possible number of matches: one at each byte plus an empty one
    // at the end.
    int max_s = luaL_optinteger(L, 4, int(srcl) + 1);
    luaL_argexpected(
        L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
        "string/function/table");
    bool anchor = *p == '^';
    if (anchor) {
        ++p;
        --lp;
    }
    Match ms;
    init_match(&ms, L, src, srcl, p, lp);
    Buf b{L};
    int n = 0;
    while (n < max_s) {
        // A successful match leaves its captures in place for `add_value`, so they have to be
        // cleared before the next attempt.
        ms.level = 0;
        ms.depth = 0;
        const char* e = do_match(&ms, src, p);
        if (e) {
            ++n;
            add_value(&ms, b, src, e, tr);
        }
        // A non-empty match moves past its text. After a failure or an empty match one byte is
        // copied instead, which guarantees progress. An empty pattern on "abc" with "-" gives
        // "-a-b-c-" and a count of 4.
        if (e && e > src)
            src = e;
        else if (src < ms.src_end)
            b.add(*src++);
        else
            break;
        if (anchor) break;
    }
    // Copies what was not scanned, either because the replacement limit was reached or because the
    // pattern was anchored.
    b.add(src, size_t(ms.src_end - src));
    b.push();
    lua_pushinteger(L, n);
    return 2;
}

// --- format

void add_quoted(lua_State* L, Buf& b, int arg) {
    size_t l;
    const char* s = luaL_checklstring(L, arg, &l);
    b.add('"');
    for (size_t i = 0; i < l; ++i) {
        char c = s[i];
        // A newline is written as a backslash followed by a real line break, which a quoted Lua
        // string accepts.
        if (c == '"' || c == '\\' || c == '\n') {
            b.add('\\');
            b.add(c);
        } else if (c == '\r') {
            b.add("\\r", 2);
        } else if (c == '\0') {
            // All three digits are written so that a digit following the zero byte is not read as
            // part of the escape.
            b.add("\\000", 4);
        } else {
            b.add(c);
        }
    }
    b.add('"');
}

int s_format(lua_State* L) {
    size_t lf;
    const char* fmt = luaL_checklstring(L, 1, &lf);
    const char* end = fmt + lf;
    int arg = 1;
    Buf b{L};
    while (fmt < end) {
        if (*fmt != '%') {
            b.add(*fmt++);
            continue;
        }
        if (*++fmt == '%') {
            b.add(*fmt++);
            continue;
        }
        // `arg` starts at 1, the format string itself, so the first conversion reads argument 2.
        // "%%" has been handled above and uses up no argument.
        ++arg;
        if (*fmt == '*') {
            ++fmt;
            size_t l;
            const char* s = luaL_tolstring(L, arg, &l);
            b.add(s, l);
            lua_pop(L, 1);
            continue;
        }
        // The conversion is rebuilt here for `snprintf`. Flags stop at length 8, and width and
        // precision add at most 5 characters, which leaves room for "ll", the letter and the
        // terminator.
        char spec[32];
        std::size_t sl = 0;
        spec[sl++] = '%';
        while (fmt < end && std::strchr("-+ #0", *fmt) && sl < 8) spec[sl++] = *fmt++;
        for (int d = 0; d < 2 && fmt < end && std::isdigit(static_cast<unsigned char>(*fmt)); ++d)
            spec[sl++] = *fmt++;
        if (fmt < end && *fmt == '.') {
            spec[sl++] = *fmt++;
            for (int d = 0; d < 2 && fmt < end && std::isdigit(static_cast<unsigned char>(*fmt));
                 ++d)
                spec[sl++] = *fmt++;
        }
        // Two digits each are taken for width and precision, so a digit left over means a larger
        // number. The limit keeps numeric output within `out`: the largest double with "%.99f"
        // needs about 410 characters.
        if (fmt < end && std::isdigit(static_cast<unsigned char>(*fmt)))
            luaL_errorL(L, "invalid format (width or precision too long)");
        if (fmt >= end) luaL_errorL(L, "invalid conversion '%s' to 'format'", spec);
        char conv = *fmt++;
        char out[512];
        int n = 0;
        switch (conv) {
        case 'c':
            spec[sl++] = 'c';
            spec[sl] = '\0';
            n = std::snprintf(out, sizeof out, spec, luaL_checkinteger(L, arg));
            break;
        case 'd':
        case 'i': {
            double d = luaL_checknumber(L, arg);
            // "ll" is inserted because the value passed is a long long; a mismatched length would
            // be undefined behaviour in `snprintf`.
            spec[sl++] = 'l';
            spec[sl++] = 'l';
            spec[sl++] = 'd';
            spec[sl] = '\0';
            n = std::snprintf(out, sizeof out, spec, to_int64(d));
            break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            double d = luaL_checknumber(L, arg);
            spec[sl++] = 'l';
            spec[sl++] = 'l';
            spec[sl++] = conv;
            spec[sl] = '\0';
            // Negative numbers appear in two's complement, so "%x" of -1 prints sixteen f's.
            n = std::snprintf(out, sizeof out, spec, static_cast<unsigned long long>(to_int64(d)));
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            spec[sl++] = conv;
            spec[sl] = '\0';
            n = std::snprintf(out, sizeof out, spec, luaL_checknumber(L, arg));
            break;
        case 'q':
            add_quoted(L, b, arg);
            continue;
        case 's': {
            size_t l;
            const char* s = luaL_tolstring(L, arg, &l);
            // A bare "%s" skips `snprintf`, which would stop at a zero byte and is limited by the
            // size of `out`.
            if (sl == 1) {
                b.add(s, l);
            } else {
                spec[sl++] = 's';
                spec[sl] = '\0';
                n = std::snprintf(out, sizeof out, spec, s);
                b.add(out, std::size_t(n) < sizeof out ? std::size_t(n) : sizeof out - 1);
            }
            lua_pop(L, 1);
            continue;
        }
        default:
            luaL_errorL(L, "invalid conversion '%%%c' to 'format'", conv);
        }
        // `snprintf` returns the length it wanted to write, which can exceed the buffer, so the
        // count is clamped to what is really there. Using the count rather than `strlen` keeps the
        // zero byte from "%c" of 0.
        if (n > 0) b.add(out, std::size_t(n) < sizeof out ? std::size_t(n) : sizeof out - 1);
    }
    b.push();
    return 1;
}

int s_split(lua_State* L) {
    size_t l, lsep;
    const char* s = luaL_checklstring(L, 1, &l);
    const char* sep = luaL_optlstring(L, 2, ",", &lsep);
    lua_createtable(L, 0, 0);
    int n = 0;
    // An empty separator splits into single bytes. It needs its own branch, since the search below
    // would match without moving forward.
    if (lsep == 0) {
        for (size_t i = 0; i < l; ++i) {
            lua_pushlstring(L, s + i, 1);
            lua_rawseti(L, -2, ++n);
        }
        return 1;
    }
    const char* start = s;
    const char* end = s + l;
    SearchWork work{L};
    for (const char* q = s; q + lsep <= end;) {
        work.add(lsep);
        if (std::memcmp(q, sep, lsep) == 0) {
            lua_pushlstring(L, start, size_t(q - start));
            lua_rawseti(L, -2, ++n);
            // Resumes after the whole separator, so matches do not overlap. Adjacent separators
            // give an empty piece: "a,,b" becomes "a", "" and "b".
            q += lsep;
            start = q;
        } else {
            ++q;
        }
    }
    // The tail is added even when empty, so the result has one more piece than there were
    // separators, and an empty subject gives one empty string.
    lua_pushlstring(L, start, size_t(end - start));
    lua_rawseti(L, -2, ++n);
    return 1;
}

// string.pack / unpack / packsize

struct PackState {
    // Reading position and modes while a format is walked. '<', '>', '=' and '!' change the modes
    // for the options after them. `maxalign` starts at 1, so no padding is inserted until '!'
    // raises it.
    lua_State* L;
    const char* fmt;
    const char* end;
    bool little = true;
    int maxalign = 1;
};

enum class Kind {
    Int,
    Uint,
    Float,
    Double,
    Fixed,  // s with no length prefix: cN
    String, // sN
    Zstr,
    Padding,
    PadAlign,
    Nop,
};

// Leaves `out` untouched and returns false when no digit follows, which lets `int_size` fall back
// on its default.
bool read_num(PackState& st, int& out) {
    if (st.fmt >= st.end || *st.fmt < '0' || *st.fmt > '9') return false;
    long long v = 0;
    while (st.fmt < st.end && *st.fmt >= '0' && *st.fmt <= '9') {
        v = v * 10 + (*st.fmt++ - '0');
        // Tested after each digit, so v cannot grow far enough to overflow, and the result fits an
        // int.
        if (v > 1 << 30) luaL_errorL(st.L, "size too large");
    }
    out = int(v);
    return true;
}

int int_size(PackState& st, int def) {
    int sz = def;
    // The upper limit of 16 is also the size of the byte array in `put_int`.
    if (read_num(st, sz) && (sz < 1 || sz > 16))
        luaL_errorL(st.L, "integral size (%d) out of limits [1,16]", sz);
    return sz;
}

// Consumes one option and its digits. A mode change is applied to `st` at once and reported as
// `Nop` with size 0.
Kind next_option(PackState& st, int& size) {
    char c = *st.fmt++;
    size = 0;
    switch (c) {
    case 'b':
        size = 1;
        return Kind::Int;
    case 'B':
        size = 1;
        return Kind::Uint;
    case 'h':
        size = 2;
        return Kind::Int;
    case 'H':
        size = 2;
        return Kind::Uint;
    case 'i':
        size = int_size(st, 4);
        return Kind::Int;
    case 'I':
        size = int_size(st, 4);
        return Kind::Uint;
    case 'l':
    case 'j':
        size = 8;
        return Kind::Int;
    case 'L':
    case 'J':
    case 'T':
        size = 8;
        return Kind::Uint;
    case 'f':
        size = 4;
        return Kind::Float;
    case 'd':
    case 'n':
        size = 8;
        return Kind::Double;
    case 's':
        size = int_size(st, 8);
        return Kind::String;
    case 'c':
        if (!read_num(st, size)) luaL_errorL(st.L, "missing size for format option 'c'");
        return Kind::Fixed;
    case 'z':
        return Kind::Zstr;
    case 'x':
        size = 1;
        return Kind::Padding;
    case 'X':
        return Kind::PadAlign;
    case ' ':
        return Kind::Nop;
    case '<':
        st.little = true;
        return Kind::Nop;
    case '>':
        st.little = false;
        return Kind::Nop;
    case '=':
        st.little = true;
        return Kind::Nop;
    case '!':
        st.maxalign = int_size(st, 8);
        return Kind::Nop;
    default:
        luaL_errorL(st.L, "invalid format option '%c'", c);
    }
}

// Gives the option's kind and size, and the padding needed before it at position pos.
Kind option_at(PackState& st, size_t pos, int& size, int& pad) {
    Kind k = next_option(st, size);
    int align = size;
    if (k == Kind::PadAlign) {
        if (st.fmt >= st.end) luaL_errorL(st.L, "invalid next option for option 'X'");
        const char* save = st.fmt;
        int s2 = 0;
        Kind k2 = next_option(st, s2);
        st.fmt = save + 1;
        if (k2 == Kind::Fixed || k2 == Kind::Zstr || k2 == Kind::Nop || s2 == 0)
            luaL_errorL(st.L, "invalid next option for option 'X'");
        align = s2;
        size = 0;
    }
    pad = 0;
    if (k == Kind::Int || k == Kind::Uint || k == Kind::Float || k == Kind::Double ||
        k == Kind::PadAlign) {
        // Alignment is capped before the power-of-two test, so a 3-byte integer is accepted under
        // the default `maxalign` of 1 but rejected under "!4".
        if (align > st.maxalign) align = st.maxalign;
        if (align > 1) {
            if (align & (align - 1))
                luaL_argerrorL(st.L, 1, "format asks for alignment not power of 2");
            // Distance to the next multiple of align. At pos 5 with align 4 it is (4 - 1) & 3 = 3;
            // at pos 8 it is (4 - 0) & 3 = 0, where the outer mask prevents a needless full block.
            pad = int((align - (pos & (size_t(align) - 1))) & (size_t(align) - 1));
        }
    }
    return k;
}

void put_int(Buf& out, unsigned long long v, int size, bool little, bool neg) {
    char bytes[16];
    for (int i = 0; i < size; ++i) {
        // Bytes past the eighth repeat the sign, as shifting a 64-bit value by 64 or more is
        // undefined. The value 258 in two bytes is 02 01 when little-endian and 01 02 otherwise.
        bytes[little ? i : size - 1 - i] = char(i < 8 ? (v >> (8 * i)) & 0xff : (neg ? 0xff : 0));
    }
    out.add(bytes, size_t(size));
}

int s_pack(lua_State* L) {
    size_t flen = 0;
    const char* fmt = luaL_checklstring(L, 1, &flen);
    PackState st{L, fmt, fmt + flen};
    Buf out{L}; // counted by the allocator as it grows, so a huge format fails early
    int arg = 1;
    while (st.fmt < st.end) {
        int size = 0, pad = 0;
        // The buffer length serves as the position, so alignment is relative to the start of the
        // packed string.
        Kind k = option_at(st, out.len, size, pad);
        out.fill('\0', size_t(pad));
        switch (k) {
        case Kind::Int:
        case Kind::Uint: {
            double d = luaL_checknumber(L, ++arg);
            long long v = to_int64(d);
            if (size < 8) {
                // Range check for sizes that cannot hold all 64 bits. For one byte lim is 128, so
                // `Int` accepts -128 to 127 and `Uint` goes up to 255. At 8 bytes and above a long
                // long fits, and the shift would not be valid.
                long long lim = 1LL << (size * 8 - 1);
                bool ok = k == Kind::Int ? (v >= -lim && v < lim) : (v >= -lim && v < 2 * lim);
                luaL_argcheck(L, ok, arg, "integer overflow");
            }
            put_int(out, static_cast<unsigned long long>(v), size, st.little, v < 0);
            break;
        }
        case Kind::Float: {
            float f = float(luaL_checknumber(L, ++arg));
            unsigned u;
            // Copies the bit pattern, so that `put_int` can apply the chosen byte order to floats
            // as well.
            std::memcpy(&u, &f, 4);
            put_int(out, u, 4, st.little, false);
            break;
        }
        case Kind::Double: {
            double d = luaL_checknumber(L, ++arg);
            unsigned long long u;
            std::memcpy(&u, &d, 8);
            put_int(out, u, 8, st.little, false);
            break;
        }
        case Kind::Fixed: {
            size_t len = 0;
            const char* s = luaL_checklstring(L, ++arg, &len);
            luaL_argcheck(L, len <= size_t(size), arg, "string longer than given size");
            out.add(s, len);
            // Shorter strings are filled with zero bytes: "abc" under "c5" takes five bytes, the
            // last two zero.
            out.fill('\0', size_t(size) - len);
            break;
        }
        case Kind::String: {
            size_t len = 0;
            const char* s = luaL_checklstring(L, ++arg, &len);
            // The length must fit in its prefix, so a 1-byte prefix allows up to 255 bytes. From 8
            // bytes up any length fits, and the shift is skipped because it would be out of range.
            luaL_argcheck(L, size >= 8 || len < (size_t(1) << (size * 8)), arg,
                          "string length does not fit in given size");
            put_int(out, len, size, st.little, false);
            out.add(s, len);
            break;
        }
        case Kind::Zstr: {
            size_t len = 0;
            const char* s = luaL_checklstring(L, ++arg, &len);
            // `unpack` finds the end of a 'z' string by its first zero byte, so one inside the
            // string would cut it short there.
            luaL_argcheck(L, std::strlen(s) == len, arg, "string contains zeros");
            out.add(s, len);
            out.add('\0');
            break;
        }
        case Kind::Padding:
            out.add('\0');
            break;
        default:
            break;
        }
    }
    out.push();
    return 1;
}

int s_packsize(lua_State* L) {
    size_t flen = 0;
    const char* fmt = luaL_checklstring(L, 1, &flen);
    PackState st{L, fmt, fmt + flen};
    size_t total = 0;
    while (st.fmt < st.end) {
        int size = 0, pad = 0;
        Kind k = option_at(st, total, size, pad);
        luaL_argcheck(L, k != Kind::String && k != Kind::Zstr, 1, "variable-length format");
        total += size_t(pad) + size_t(size);
        // Checked for each option, so the sum cannot wrap and the final conversion to int keeps
        // its value.
        luaL_argcheck(L, total <= (size_t(1) << 30), 1, "format result too large");
    }
    lua_pushinteger(L, int(total));
    return 1;
}

unsigned long long get_int(const char* p, int size, bool little, bool is_signed) {
    unsigned long long v = 0;
    int limit = size <= 8 ? size : 8;
    // Reads from the most significant byte down. At most the eight low-order bytes are used,
    // whichever end they are stored at.
    for (int i = limit - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[little ? i : size - 1 - i]);
    if (is_signed && size < 8) {
        // Sign extension without a branch. For the single byte 0xff the mask is 0x80: 0xff ^ 0x80
        // is 0x7f, and subtracting 0x80 gives -1. At 8 bytes the sign bit is already in place.
        unsigned long long mask = 1ULL << (size * 8 - 1);
        v = (v ^ mask) - mask;
    }
    return v;
}

int s_unpack(lua_State* L) {
    size_t flen = 0, dlen = 0;
    const char* fmt = luaL_checklstring(L, 1, &flen);
    const char* data = luaL_checklstring(L, 2, &dlen);
    int init = luaL_optinteger(L, 3, 1);
    if (init < 0) init = int(dlen) + init + 1;
    // A start one past the last byte is valid. It also sets up the rule the loop relies on: `pos`
    // <= `dlen`, which keeps `dlen - pos` from wrapping.
    luaL_argcheck(L, init >= 1 && size_t(init) - 1 <= dlen, 3, "initial position out of string");
    size_t pos = size_t(init) - 1;
    PackState st{L, fmt, fmt + flen};
    int n = 0;
    while (st.fmt < st.end) {
        int size = 0, pad = 0;
        Kind k = option_at(st, pos, size, pad);
        // Covers the padding and the fixed part of the option before any byte is read. Data whose
        // length is found in the input is checked in the `String` and `Zstr` cases.
        if (size_t(pad) + size_t(size) > dlen - pos && k != Kind::Nop)
            luaL_argerrorL(L, 2, "data string too short");
        pos += size_t(pad);
        // One slot for this option's value and one for the final position.
        luaL_checkstack(L, 2, "too many results");
        switch (k) {
        case Kind::Int:
        case Kind::Uint: {
            unsigned long long v = get_int(data + pos, size, st.little, k == Kind::Int);
            // Results are doubles, so integers beyond 2^53 may be rounded.
            lua_pushnumber(L, k == Kind::Int ? double(static_cast<long long>(v)) : double(v));
            ++n;
            break;
        }
        case Kind::Float: {
            unsigned u = unsigned(get_int(data + pos, 4, st.little, false));
            float f;
            std::memcpy(&f, &u, 4);
            lua_pushnumber(L, f);
            ++n;
            break;
        }
        case Kind::Double: {
            unsigned long long u = get_int(data + pos, 8, st.little, false);
            double d;
            std::memcpy(&d, &u, 8);
            lua_pushnumber(L, d);
            ++n;
            break;
        }
        case Kind::Fixed:
            lua_pushlstring(L, data + pos, size_t(size));
            ++n;
            break;
        case Kind::String: {
            unsigned long long len = get_int(data + pos, size, st.little, false);
            // The prefix itself was checked above, so the subtraction cannot wrap. The length
            // comes from the data and has to be compared with what is left before it is used.
            luaL_argcheck(L, len <= dlen - pos - size_t(size), 2, "data string too short");
            lua_pushlstring(L, data + pos + size, size_t(len));
            // Adds just the contents; the prefix is covered by the common `pos += size` after the
            // switch.
            pos += size_t(len);
            ++n;
            break;
        }
        case Kind::Zstr: {
            size_t len = std::strlen(data + pos);
            // Lua strings carry a terminating zero after their last byte, so `strlen` stops at
            // `dlen` at the latest. Stopping exactly there means that the data had no zero of its
            // own.
            luaL_argcheck(L, pos + len < dlen, 2, "unfinished string for format 'z'");
            lua_pushlstring(L, data + pos, len);
            pos += len + 1;
            ++n;
            break;
        }
        default:
            break;
        }
        pos += size_t(size);
    }
    // The last result is the 1-based position after the data read, which can be passed as the
    // start of a further `unpack`.
    lua_pushinteger(L, int(pos) + 1);
    return n + 1;
}

int upper(int c) {
    return std::toupper(c);
}
int lower(int c) {
    return std::tolower(c);
}

const luaL_Reg kString[] = {
    {"len", s_len},          {"sub", s_sub},           {"upper", s_map<upper>},
    {"lower", s_map<lower>}, {"rep", s_rep},           {"reverse", s_reverse},
    {"byte", s_byte},        {"char", s_char},         {"find", s_find},
    {"match", s_match},      {"gmatch", s_gmatch},     {"gsub", s_gsub},
    {"format", s_format},    {"split", s_split},       {"pack", s_pack},
    {"unpack", s_unpack},    {"packsize", s_packsize}, {nullptr, nullptr},
};

} // namespace

int luaopen_string(lua_State* L) {
    luaL_register(L, LUA_STRLIBNAME, kString);
    // Strings index the library through their shared metatable.
    lua_createtable(L, 0, 1);
    // Strings share one metatable, so setting it through any string value applies to all of them;
    // this one is just a handle and is popped again.
    lua_pushliteral(L, "");
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
    // The stack now holds the library and the metatable. The library is copied to become
    // `__index`, and popping the metatable then leaves the library as the return value.
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
    return 1;
}
