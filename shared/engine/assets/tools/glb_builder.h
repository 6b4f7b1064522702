// Writes glb files from code: the generator of the built-in rig and the
// loader's tests use it, so no model file from elsewhere is needed.
#pragma once

#include "tessaline/serialization/json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessaline::assets::tools {

class GlbBuilder {
public:
    json::Value doc = json::Value::object();
    std::vector<std::uint8_t> bin;

    // Appends the bytes to the BIN chunk (4-byte aligned) and a buffer view over them.
    std::uint64_t add_view(const void* data, std::size_t size, int stride = 0);
    std::uint64_t add_accessor(std::uint64_t view, int component_type, std::uint64_t count,
                               const char* type, bool normalized = false);
    // A float accessor over a new view.
    std::uint64_t add_floats(const std::vector<float>& values, const char* type);
    std::uint64_t add_u8(const std::vector<std::uint8_t>& values, const char* type);
    std::uint64_t add_u16(const std::vector<std::uint16_t>& values, const char* type);

    // Appends v to the array member `key` of the document, creating it; returns its index.
    std::uint64_t append(const char* key, json::Value v);
    // The member `key` of element `index` of the array `array` (for edits in tests).
    json::Value& element(const char* array, std::uint64_t index);

    std::vector<std::uint8_t> build() const;
};

// The glb container around a JSON text and a BIN chunk (either may be omitted).
std::vector<std::uint8_t> glb_container(const std::string* json_text,
                                        const std::vector<std::uint8_t>* bin);

struct HumanoidOptions {
    bool left_arm_at_positive_x = false; // a rig facing the wrong way
    bool textured_head = true;
};

// Six boxes (Torso, Head, arms, legs) 5 studs tall, each bound rigidly to its
// joint, under a non-joint "Armature" node, joints listed children first.
GlbBuilder make_humanoid(const HumanoidOptions& options = {});

} // namespace tessaline::assets::tools
