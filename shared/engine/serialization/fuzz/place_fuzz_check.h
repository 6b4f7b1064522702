// What every successful read must satisfy: a tree that was read saves into
// files that read back, and saving is stable from the second round on.
#pragma once

#include "tessaline/serialization/place_file.h"

#include <cstdio>
#include <cstdlib>

namespace tessaline {

inline void place_fuzz_require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "place fuzz: %s\n", what);
        std::abort();
    }
}

inline void check_read_tree(const Instance& tree, bool read_from_text) {
    // Binary: every value is stored exactly, so one round is already stable.
    bool binary_ok = !check_place_limits(tree, false);
    if (!read_from_text)
        place_fuzz_require(binary_ok, "a tree read from binary exceeds the binary limits");
    std::string b1 = serialize_place(tree, false);
    auto t2 = parse_place(b1);
    place_fuzz_require(bool(t2) == binary_ok, "binary limits and reader disagree");
    if (t2)
        place_fuzz_require(serialize_place(*t2.value(), false) == b1, "binary round trip differs");

    // Text: non-finite vector components and -0.0 doubles change form once.
    bool text_ok = !check_place_limits(tree, true);
    // What came from text always fits text again.
    if (read_from_text)
        place_fuzz_require(text_ok, "a tree read from text exceeds the text limits");
    if (!text_ok) {
        place_fuzz_require(!parse_place(serialize_place(tree, true)),
                           "text save refused although it reads back");
        return;
    }
    auto s2 = parse_place(serialize_place(tree, true));
    place_fuzz_require(bool(s2), "text save does not read back");
    std::string x2 = serialize_place(*s2.value(), true);
    auto s3 = parse_place(x2);
    place_fuzz_require(bool(s3), "second text save does not read back");
    place_fuzz_require(serialize_place(*s3.value(), true) == x2, "text round trip differs");
}

} // namespace tessaline
