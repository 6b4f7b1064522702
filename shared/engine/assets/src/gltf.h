// Strict readers over a glTF document held in memory: JSON members, accessors
// over the BIN chunk, indices, embedded PNG textures and material colours.
// Every reader bounds its reads by the BIN chunk; bad data gives false or an
// empty result, and the accessor readers an error text.
#pragma once

#include "tessaline/assets/image.h"
#include "tessaline/assets/skinned_model.h"
#include "tessaline/serialization/json.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::assets {

const json::Value* find_member(const json::Value& value, std::string_view name);
// A whole number x with 0 <= x < limit.
bool read_index(const json::Value* value, std::uint64_t limit, std::uint64_t& out);
double number_or(const json::Value* value, double fallback);
// Absent gives true and keeps out; otherwise exactly n finite 32-bit floats.
bool read_floats(const json::Value* value, std::size_t n, float* out);
int component_count(std::string_view type);

struct AccessorData {
    std::int32_t components = 0;
    std::vector<float> values; // components * count, element by element
    std::uint64_t count = 0;
};

struct GltfDocument {
    json::Value root;
    const std::uint8_t* bin = nullptr;
    std::size_t bin_size = 0;

    bool read_accessor(std::uint64_t index, AccessorData& out, std::string& error) const;
    bool read_indices(std::uint64_t index, std::vector<std::uint32_t>& out,
                      std::string& error) const;
};

// The most decoded bytes (RGBA, 4 a pixel) the textures of one model and
// their decal copies may take together.
inline constexpr std::uint64_t kMaxTextureBytes = 0x8000000; // 128 MiB

// Decodes each image at most once per load; failures are remembered as empty.
// An image that would take the model's textures past kMaxTextureBytes is not
// decoded and sets error().
class GltfTextureCache {
public:
    explicit GltfTextureCache(const GltfDocument& doc);
    std::shared_ptr<Image> image_for(const json::Value* texture_info);
    // make_decal_alpha, with one copy for all meshes that give the same key
    // colour on the same texture, counted against the same bound.
    std::shared_ptr<Image> decal_for(const std::shared_ptr<Image>& texture,
                                     const SkinnedMesh& mesh);
    // Empty until the bound refused an image.
    const std::string& error() const { return error_; }

private:
    bool reserve(std::uint64_t bytes);

    const GltfDocument& doc_;
    const json::Value* textures_;
    const json::Value* images_;
    const json::Value* views_;
    std::map<std::uint64_t, std::shared_ptr<Image>> cache_;
    std::map<std::pair<const Image*, float>, std::shared_ptr<Image>> decals_;
    std::uint64_t bytes_ = 0;
    std::string error_;
};

// An opaque texture drawn on a light key colour becomes a decal: alpha from
// how much darker than the key each pixel is.
std::shared_ptr<Image> make_decal_alpha(const std::shared_ptr<Image>& texture,
                                        const SkinnedMesh& mesh);
// The key colour's brightness when the texture becomes a decal for the mesh;
// negative when it stays as it is.
float decal_key(const Image& texture, const SkinnedMesh& mesh);
std::shared_ptr<Image> make_decal(const Image& texture, float key);

float linear_to_gamma(float x);

} // namespace tessaline::assets
