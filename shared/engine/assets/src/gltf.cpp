/*
 * Reads vertex data and embedded PNG textures out of a parsed glTF document, checking each offset
 * and count against the BIN chunk on the way. Small JSON helpers turn loosely typed members into
 * checked values; read_accessor builds on them to produce floats, and read_indices narrows those
 * floats to integers. GltfTextureCache follows a texture reference through textures, images and
 * bufferViews to the PNG bytes, and counts decoded images and the decals made from them against
 * one byte budget. A decal is a copy of an opaque texture whose alpha comes from its brightness.
 */
#include "gltf.h"

#include "tessaline/assets/png.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tessaline::assets {

// A value that is not an object gives null rather than an error, so callers need only one null
// test per lookup.
const json::Value* find_member(const json::Value& value, std::string_view name) {
    return value.is_object() ? value.find(name) : nullptr;
}

bool read_index(const json::Value* value, std::uint64_t limit, std::uint64_t& out) {
    if (!value || !value->is_number()) return false;
    double x = value->as_number();
    if (!(x >= 0) || !(x < static_cast<double>(limit)) || std::floor(x) != x) return false;
    out = static_cast<std::uint64_t>(x);
    return true;
}

// The fallback also replaces a member of the wrong type, not just an absent one.
double number_or(const json::Value* value, double fallback) {
    return value && value->is_number() ? value->as_number() : fallback;
}

// An absent member counts as success and leaves out alone, so the caller must fill in its defaults
// first. On failure, out may already be partly overwritten.
bool read_floats(const json::Value* value, std::size_t n, float* out) {
    if (!value) return true;
    if (!value->is_array() || value->items().size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const json::Value& item = value->items()[i];
        if (!item.is_number()) return false;
        out[i] = static_cast<float>(item.as_number());
        // Tested after narrowing, because a double such as 1e300 is finite but has no finite
        // float.
        if (!std::isfinite(out[i])) return false;
    }
    return true;
}

// Zero marks a type that is not handled, MAT2 and MAT3 among them; read_accessor turns it into an
// error.
int component_count(std::string_view type) {
    if (type == "SCALAR") return 1;
    if (type == "VEC2") return 2;
    if (type == "VEC3") return 3;
    if (type == "VEC4") return 4;
    if (type == "MAT4") return 16;
    return 0;
}

namespace {

int component_size(int type) {
    switch (type) {
    case 5120:
    case 5121:
        return 1;
    case 5122:
    case 5123:
        return 2;
    case 5125:
    case 5126:
        return 4;
    }
    return 0;
}

// Expects a type that component_size accepted, since the default branch reads whatever is left as
// a float. Assembling integers byte by byte puts no alignment demand on p.
float read_component(const std::uint8_t* p, int type, bool normalized) {
    switch (type) {
    case 5120: {
        float v = static_cast<float>(static_cast<std::int8_t>(p[0]));
        // The signed range is lopsided: -128 / 127 is about -1.008, so the clamp brings it back to
        // -1.
        return normalized ? std::max(v / 127.0f, -1.0f) : v;
    }
    case 5121: {
        float v = static_cast<float>(p[0]);
        return normalized ? v / 255.0f : v;
    }
    case 5122: {
        // The cast to int16 restores the sign: bytes FF FF combine to 65535 and become -1.
        float v = static_cast<float>(static_cast<std::int16_t>(p[0] | p[1] << 8));
        return normalized ? std::max(v / 32767.0f, -1.0f) : v;
    }
    case 5123: {
        float v = static_cast<float>(p[0] | p[1] << 8);
        return normalized ? v / 65535.0f : v;
    }
    case 5125: {
        std::uint32_t u = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                          std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        // The normalized flag has no effect here. A float holds whole numbers exactly only up to
        // 16777216, so larger values may be rounded.
        return static_cast<float>(u);
    }
    default: {
        float f;
        std::memcpy(&f, p, 4); // little-endian host
        return f;
    }
    }
}

} // namespace

// Accessor a's elements as floats (integers marked normalized scaled to 0..1 or -1..1), every
// read bounded by its buffer view and the BIN chunk; false with the first check's text.
bool GltfDocument::read_accessor(std::uint64_t a, AccessorData& out, std::string& error) const {
    const json::Value* accessors = find_member(root, "accessors");
    const json::Value* views = find_member(root, "bufferViews");
    if (!accessors || !accessors->is_array() || accessors->items().size() <= a || !views ||
        !views->is_array()) {
        error = "bad accessor index";
        return false;
    }
    const json::Value& acc = accessors->items()[a];
    std::uint64_t view_index = 0, count = 0;
    const json::Value* type = find_member(acc, "type");
    // The count limit is exclusive, so at most 1048576 elements pass; a count of zero is allowed.
    if (!read_index(find_member(acc, "bufferView"), views->items().size(), view_index) || !type ||
        !type->is_string() || !read_index(find_member(acc, "count"), 0x100001, count)) {
        error = "unsupported accessor (sparse or missing buffer view)";
        return false;
    }
    const int components = component_count(type->as_string());
    // Out-of-range component types must not reach the integer conversion.
    const double type_number = number_or(find_member(acc, "componentType"), 0);
    const int ctype = type_number >= 0 && type_number < 65536 ? static_cast<int>(type_number) : 0;
    const int csize = component_size(ctype);
    if (components == 0 || csize == 0) {
        error = "bad accessor type";
        return false;
    }
    const json::Value& view = views->items()[view_index];
    std::uint64_t buffer = 0;
    // With a limit of 1, index 0 is the only one that passes.
    if (!read_index(find_member(view, "buffer"), 1, buffer)) {
        error = "only one buffer (the BIN chunk) is supported";
        return false;
    }
    const double view_offset = number_or(find_member(view, "byteOffset"), 0);
    // A missing length becomes -1 and so fails the range check below.
    const double view_length = number_or(find_member(view, "byteLength"), -1);
    const double acc_offset = number_or(find_member(acc, "byteOffset"), 0);
    const double stride = number_or(find_member(view, "byteStride"), 0);
    // Written as negated comparisons so that a NaN fails too.
    if (!(view_offset >= 0) || !(view_length >= 0) || !(acc_offset >= 0) || !(stride >= 0) ||
        !(view_offset + view_length <= static_cast<double>(bin_size))) {
        error = "buffer view out of range";
        return false;
    }
    const double element = static_cast<double>(components * csize);
    // A zero or absent stride means tightly packed elements: a VEC3 of floats then steps by 12
    // bytes.
    const double step = stride > 0 ? std::trunc(stride) : element;
    if (step < element || step > 1024) {
        error = "bad stride";
        return false;
    }
    // The last element needs only its own bytes, not a whole stride: 3 elements of 12 bytes at
    // stride 16 need 2 * 16 + 12 = 44. Testing count first keeps count - 1 from wrapping around at
    // zero.
    if (count > 0 && view_length < acc_offset + step * static_cast<double>(count - 1) + element) {
        error = "accessor exceeds its buffer view";
        return false;
    }
    const json::Value* norm = find_member(acc, "normalized");
    const bool normalized = norm && norm->is_bool() && norm->as_bool();

    out.components = components;
    out.count = count;
    out.values.assign(static_cast<std::size_t>(components) * count, 0.0f);
    // The checks above keep every read inside the view, and the view inside the BIN chunk.
    const std::uint8_t* base =
        bin + static_cast<std::size_t>(view_offset) + static_cast<std::size_t>(acc_offset);
    const std::size_t istep = static_cast<std::size_t>(step);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* e = base + i * istep;
        for (int j = 0; j < components; ++j) {
            float v = read_component(e + j * csize, ctype, normalized);
            // A NaN or infinity in the data becomes 0 instead of failing the whole accessor.
            out.values[components * i + j] = std::isfinite(v) ? v : 0.0f;
        }
    }
    return true;
}

// Goes through read_accessor, so negative values become 0 and fractions are cut off. Nothing here
// compares an index with a vertex count.
bool GltfDocument::read_indices(std::uint64_t a, std::vector<std::uint32_t>& out,
                                std::string& error) const {
    AccessorData data;
    if (!read_accessor(a, data, error)) return false;
    if (data.components != 1) {
        error = "indices must be scalar";
        return false;
    }
    out.resize(data.count);
    for (std::size_t i = 0; i < data.count; ++i) {
        // 0xFFFFFFFF reads as the float 2^32, which must not reach the conversion;
        // any index that large is out of range for every mesh anyway.
        const float v = std::max(0.0f, data.values[i]);
        out[i] = v < 4294967296.0f ? static_cast<std::uint32_t>(v) : 0xFFFFFFFFu;
    }
    return true;
}

// The stored pointers lead into doc.root, so the document must outlive the cache and stay
// unchanged. A missing array leaves a null pointer, which makes image_for return null.
GltfTextureCache::GltfTextureCache(const GltfDocument& doc)
    : doc_(doc), textures_(find_member(doc.root, "textures")),
      images_(find_member(doc.root, "images")), views_(find_member(doc.root, "bufferViews")) {}

std::shared_ptr<Image> GltfTextureCache::image_for(const json::Value* info) {
    if (!info || !textures_ || !images_ || !views_) return nullptr;
    std::uint64_t t = 0, s = 0, b = 0;
    if (!read_index(find_member(*info, "index"), textures_->items().size(), t)) return nullptr;
    if (!read_index(find_member(textures_->items()[t], "source"), images_->items().size(), s))
        return nullptr;
    // Keyed by image, so textures that share a source share one decode. A stored null is returned
    // as well, which keeps a failed image from being tried again.
    if (auto it = cache_.find(s); it != cache_.end()) return it->second;
    std::shared_ptr<Image> entry;
    if (read_index(find_member(images_->items()[s], "bufferView"), views_->items().size(), b)) {
        const json::Value& view = views_->items()[b];
        const double offset = number_or(find_member(view, "byteOffset"), 0);
        const double length = number_or(find_member(view, "byteLength"), -1);
        if (offset >= 0 && length > 0 && offset + length <= static_cast<double>(doc_.bin_size)) {
            const std::uint8_t* png = doc_.bin + static_cast<std::size_t>(offset);
            const std::size_t size = static_cast<std::size_t>(length);
            // The header's size is checked before anything is decoded.
            static const std::uint8_t kHead[] = {137, 80, 78, 71, 13,  10,  26,  10,
                                                 0,   0,  0,  13, 'I', 'H', 'D', 'R'};
            std::uint64_t pixels = 0;
            if (size >= 24 && std::memcmp(png, kHead, sizeof kHead) == 0) {
                auto be32 = [](const std::uint8_t* p) {
                    return std::uint64_t(p[0]) << 24 | std::uint64_t(p[1]) << 16 |
                           std::uint64_t(p[2]) << 8 | p[3];
                };
                // Width sits at byte 16 and height at byte 20. The product of two 32-bit values
                // always fits in 64 bits.
                pixels = be32(png + 16) * be32(png + 20);
            }
            // Four bytes per pixel: 1024 x 1024 needs 4194304. A huge pixel count could overflow
            // when multiplied, so it is replaced by one more than the budget, which reserve
            // refuses.
            const std::uint64_t need =
                pixels > kMaxTextureBytes ? kMaxTextureBytes + 1 : 4 * pixels;
            if (reserve(need)) {
                auto decoded = decode_png(png, size);
                if (decoded) entry = std::make_shared<Image>(std::move(decoded.value()));
                // A failed decode gives its reservation back, so it does not use up budget for
                // later images.
                if (!entry) bytes_ -= need;
            }
        }
    }
    cache_[s] = entry;
    return entry;
}

// Comparing with the remaining budget avoids overflow in a sum, but relies on bytes_ never
// exceeding the maximum. Only the first refusal sets the error text.
bool GltfTextureCache::reserve(std::uint64_t bytes) {
    if (bytes > kMaxTextureBytes - bytes_) {
        if (error_.empty()) error_ = "model textures too large (over 128 MiB decoded)";
        return false;
    }
    bytes_ += bytes;
    return true;
}

// Meshes with the same texture and key share one decal. The key holds a raw pointer, so the
// texture must stay alive; those from image_for are held by cache_.
std::shared_ptr<Image> GltfTextureCache::decal_for(const std::shared_ptr<Image>& texture,
                                                   const SkinnedMesh& mesh) {
    if (!texture) return texture;
    const float key = decal_key(*texture, mesh);
    if (key < 0) return texture;
    auto [it, added] = decals_.try_emplace({texture.get(), key});
    // If the budget refuses, the entry stays null: later calls do not retry and get the plain
    // texture.
    if (added && reserve(texture->pixels.size())) it->second = make_decal(*texture, key);
    return it->second ? it->second : texture;
}

// Does the same without the cache or budget, building a new image on each call that yields a
// decal.
std::shared_ptr<Image> make_decal_alpha(const std::shared_ptr<Image>& texture,
                                        const SkinnedMesh& mesh) {
    if (!texture) return texture;
    const float k = decal_key(*texture, mesh);
    return k < 0 ? texture : make_decal(*texture, k);
}

// Returns the brightness to be made transparent, or -1 to leave the texture alone, as when any
// pixel is not fully opaque.
float decal_key(const Image& texture, const SkinnedMesh& mesh) {
    if (texture.width <= 0 || mesh.uvs.empty()) return -1;
    const auto& px = texture.pixels;
    for (std::size_t i = 3; i < px.size(); i += 4)
        if (px[i] != 255) return -1;
    float su = 0, sv = 0;
    for (const auto& uv : mesh.uvs) {
        // Wraps coordinates into one tile before averaging: 1.25 becomes 0.25 and -0.25 becomes
        // 0.75.
        su += uv.first - std::floor(uv.first);
        sv += uv.second - std::floor(uv.second);
    }
    const float n = static_cast<float>(mesh.uvs.size());
    std::uint8_t key[4];
    texture.sample(su / n, sv / n, key);
    const float k = static_cast<float>(key[0] + key[1] + key[2]) / 3.0f;
    // Refusing dark keys also keeps make_decal from dividing by zero.
    return k < 8 ? -1 : k;
}

// Pixels at least as bright as k become transparent and black stays opaque: with k = 200,
// brightness 200 gives alpha 0, 100 gives 127 and 0 gives 255. Colours are kept, and the work is
// done on a copy because the source may be shared.
std::shared_ptr<Image> make_decal(const Image& texture, float k) {
    auto decal = std::make_shared<Image>(texture);
    auto& out = decal->pixels;
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
        const float l = static_cast<float>(out[i] + out[i + 1] + out[i + 2]) / 3.0f;
        out[i + 3] = static_cast<std::uint8_t>(std::clamp((k - l) * 255.0f / k, 0.0f, 255.0f));
    }
    return decal;
}

// The exponent is about 1 / 2.2, so 0.5 becomes roughly 0.73. Clamping first matters because pow
// of a negative base with a fractional exponent is NaN.
float linear_to_gamma(float x) {
    return std::pow(std::clamp(x, 0.0f, 1.0f), 0.45454544f);
}

} // namespace tessaline::assets
