/*
 * Checks the lower layer of the glTF loader: reading numbers from JSON, decoding accessors,
 * caching textures and making decals. Accessor tests build a small document from JSON text and a
 * byte array, then read it back and compare values or error text. Inputs sit just inside and just
 * outside each bound, so a shifted limit shows up as a failing case. The texture tests compare
 * pointers to tell a shared or untouched image from a new one.
 */
#include "../src/gltf.h"

#include "tessaline/render/png_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace tessaline;
using namespace tessaline::assets;

namespace {

// A syntax error in a test's own text is reported together with that text, and the test goes on
// with a default value.
json::Value parse(const std::string& text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r) << text;
    return r ? r.value() : json::Value();
}

// A document with one buffer view over `bin` and one accessor described by `acc`.
struct Doc {
    // The document holds a plain pointer into this vector, so the bytes must live as long as it
    // does. Do not copy a Doc: the copy's pointer would still lead to the first one's bytes.
    std::vector<std::uint8_t> bytes;
    GltfDocument doc;
    Doc(const std::string& accessor, const std::string& view, std::vector<std::uint8_t> bin)
        : bytes(std::move(bin)) {
        // Both strings are spliced into arrays, so a caller can pass several objects separated by
        // commas.
        doc.root = parse("{\"accessors\":[" + accessor + "],\"bufferViews\":[" + view + "]}");
        doc.bin = bytes.data();
        doc.bin_size = bytes.size();
    }
    // For accessors that must fail; a successful read is itself reported as a test failure.
    std::string error(std::uint64_t index = 0) {
        AccessorData out;
        std::string e;
        EXPECT_FALSE(doc.read_accessor(index, out, e));
        return e;
    }
};

// Copies the floats in the machine's byte order, which has to be little-endian to match the
// format.
std::vector<std::uint8_t> floats(std::initializer_list<float> v) {
    std::vector<std::uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
}

} // namespace

TEST(Gltf, ReadIndex) {
    const json::Value v = parse("[0, 4, -1, 2.5, 5, \"1\"]");
    std::uint64_t out = 99;
    EXPECT_TRUE(read_index(&v.items()[0], 5, out));
    EXPECT_EQ(out, 0u);
    EXPECT_TRUE(read_index(&v.items()[1], 5, out));
    EXPECT_EQ(out, 4u);
    // The limit is exclusive, so 5 is refused where 4 was accepted. Negative numbers, fractions
    // and numbers written as strings are refused too.
    for (int i : {2, 3, 4, 5}) EXPECT_FALSE(read_index(&v.items()[i], 5, out)) << i;
    // NaN makes every ordering comparison false, so a check that just rejects values too small or
    // too large would let it through.
    json::Value nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(read_index(&nan, 5, out));
    EXPECT_FALSE(read_index(nullptr, 5, out));
}

TEST(Gltf, ReadFloatsAndHelpers) {
    float out[3] = {7, 7, 7};
    // A missing member is not an error: the call succeeds and keeps the default already in the
    // array. A missing index, by contrast, is refused above.
    EXPECT_TRUE(read_floats(nullptr, 3, out));
    EXPECT_EQ(out[0], 7);
    // In turn: too few elements, an element that is no number, a double beyond the range of float,
    // and a good triple.
    const json::Value cases = parse("[[1, 2], [1, \"x\", 3], [1e300, 0, 0], [1, 2, 3]]");
    EXPECT_FALSE(read_floats(&cases.items()[0], 3, out));
    EXPECT_FALSE(read_floats(&cases.items()[1], 3, out));
    EXPECT_FALSE(read_floats(&cases.items()[2], 3, out));
    EXPECT_TRUE(read_floats(&cases.items()[3], 3, out));
    EXPECT_EQ(out[2], 3.0f);
    EXPECT_EQ(number_or(nullptr, 4.5), 4.5);
    // A value of the wrong kind, here an array, gives the fallback just as a missing one does.
    EXPECT_EQ(number_or(&cases.items()[0], 4.5), 4.5);
    const char* names[] = {"SCALAR", "VEC2", "VEC3", "VEC4", "MAT4", "MAT3", "vec3"};
    // Zero stands for a type that is not supported; names are matched with their case.
    const int counts[] = {1, 2, 3, 4, 16, 0, 0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(component_count(names[i]), counts[i]) << names[i];
    // 0.5 to the power 1/2.2 is about 0.7297. Inputs outside 0 to 1 are clamped, as the next two
    // lines show.
    EXPECT_NEAR(linear_to_gamma(0.5f), 0.7297f, 1e-4f);
    EXPECT_EQ(linear_to_gamma(-1), 0.0f);
    EXPECT_EQ(linear_to_gamma(2), 1.0f);
}

TEST(Gltf, AccessorErrorsInOrder) {
    const std::string view = "{\"buffer\":0,\"byteLength\":64}";
    const std::vector<std::uint8_t> bin(64);
    struct Case {
        std::string accessor, view, error;
    };
    // An empty error means that the read must succeed. The count of 1,048,577 is one above 2^20. A
    // view at offset 4 with 61 bytes ends at 65, one past the 64 available. A stride of 1024 is
    // accepted for a single element although the view has 64 bytes, because no stride follows the
    // last element. In the final pair, 4 + 16 + 12 = 32 bytes fit a view of 32 but not one of 31.
    const Case cases[] = {
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"}", view, ""},
        {"{\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"}", view,
         "unsupported accessor (sparse or missing buffer view)"},
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":1048577,\"type\":\"VEC3\"}", view,
         "unsupported accessor (sparse or missing buffer view)"},
        {"{\"bufferView\":0,\"componentType\":5124,\"count\":1,\"type\":\"VEC3\"}", view,
         "bad accessor type"},
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":1,\"type\":\"MAT3\"}", view,
         "bad accessor type"},
        {"{\"bufferView\":0,\"componentType\":1e300,\"count\":1,\"type\":\"VEC3\"}", view,
         "bad accessor type"},
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"}",
         "{\"buffer\":1,\"byteLength\":64}", "only one buffer (the BIN chunk) is supported"},
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"}",
         "{\"buffer\":0}", "buffer view out of range"},
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"}",
         "{\"buffer\":0,\"byteOffset\":4,\"byteLength\":61}", "buffer view out of range"},
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"}",
         "{\"buffer\":0,\"byteLength\":64,\"byteStride\":2}", "bad stride"},
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"}",
         "{\"buffer\":0,\"byteLength\":64,\"byteStride\":1028}", "bad stride"},
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"}",
         "{\"buffer\":0,\"byteLength\":64,\"byteStride\":1024}", ""},
        // Two VEC3 floats with stride 16 need 28 bytes after the offset.
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":2,\"type\":\"VEC3\",\"byteOffset\":4}",
         "{\"buffer\":0,\"byteLength\":32,\"byteStride\":16}", ""},
        {"{\"bufferView\":0,\"componentType\":5126,\"count\":2,\"type\":\"VEC3\",\"byteOffset\":4}",
         "{\"buffer\":0,\"byteLength\":31,\"byteStride\":16}", "accessor exceeds its buffer view"},
    };
    for (const Case& c : cases) {
        Doc d(c.accessor, c.view, bin);
        AccessorData out;
        std::string error;
        const bool ok = d.doc.read_accessor(0, out, error);
        EXPECT_EQ(ok, c.error.empty()) << c.accessor << " " << c.view;
        if (!ok) {
            EXPECT_EQ(error, c.error) << c.accessor << " " << c.view;
        }
    }
    Doc d(cases[0].accessor, view, bin);
    // With a single accessor, index 1 is the first that does not exist.
    EXPECT_EQ(d.error(1), "bad accessor index");
}

TEST(Gltf, ComponentDecoding) {
    std::vector<std::uint8_t> bytes = {0, 128, 255, 0x80, 0x81, 0x7F};
    // Three accessors share one view: the first two read bytes 0 to 2 as unsigned, with and
    // without normalising, and the third reads bytes 3 to 5 as signed.
    Doc u("{\"bufferView\":0,\"componentType\":5121,\"count\":3,\"type\":\"SCALAR\",\"normalized\":"
          "true},"
          "{\"bufferView\":0,\"componentType\":5121,\"count\":3,\"type\":\"SCALAR\"},"
          "{\"bufferView\":0,\"componentType\":5120,\"count\":3,\"type\":\"SCALAR\",\"byteOffset\":"
          "3,\"normalized\":true}",
          "{\"buffer\":0,\"byteLength\":6}", bytes);
    AccessorData out;
    std::string error;
    ASSERT_TRUE(u.doc.read_accessor(0, out, error));
    EXPECT_EQ(out.values, (std::vector<float>{0, 128.0f / 255.0f, 1}));
    ASSERT_TRUE(u.doc.read_accessor(1, out, error));
    EXPECT_EQ(out.values, (std::vector<float>{0, 128, 255}));
    ASSERT_TRUE(u.doc.read_accessor(2, out, error));
    // Signed bytes are divided by 127. The lowest, -128, would give about -1.008 and is clamped,
    // so it decodes to the same -1 as -127.
    EXPECT_EQ(out.values, (std::vector<float>{-1, -1, 1}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    Doc f("{\"bufferView\":0,\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"}",
          "{\"buffer\":0,\"byteLength\":12}", floats({1.5f, nan, -2}));
    ASSERT_TRUE(f.doc.read_accessor(0, out, error));
    // A NaN in the data becomes 0 and its neighbours stay as they are. The output is reused from
    // the earlier reads, so each read has to replace the old contents.
    EXPECT_EQ(out.values, (std::vector<float>{1.5f, 0, -2}));
    EXPECT_EQ(out.components, 3);
    // The count is in elements, not floats: one VEC3 holds three values.
    EXPECT_EQ(out.count, 1u);
}

TEST(Gltf, Indices) {
    std::vector<std::uint8_t> bytes = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
    // The second accessor fits the view and has a valid component type, so just its VEC2 shape can
    // make it fail.
    Doc d("{\"bufferView\":0,\"componentType\":5125,\"count\":3,\"type\":\"SCALAR\"},"
          "{\"bufferView\":0,\"componentType\":5125,\"count\":1,\"type\":\"VEC2\"}",
          "{\"buffer\":0,\"byteLength\":12}", bytes);
    std::vector<std::uint32_t> out;
    std::string error;
    ASSERT_TRUE(d.doc.read_indices(0, out, error));
    // 0xFFFFFFFF becomes a float of 2^32, which must not be converted blindly.
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 0xFFFFFFFFu, 2}));
    EXPECT_FALSE(d.doc.read_indices(1, out, error));
    EXPECT_EQ(error, "indices must be scalar");
}

namespace {

// One colour for the whole picture, which is enough to tell whether an image was decoded.
std::vector<std::uint8_t> png_bytes(int w, int h, std::uint8_t grey, std::uint8_t alpha) {
    render::RenderImage img;
    img.resize(w, h);
    for (int i = 0; i < w * h; ++i) {
        img.rgba[4 * i] = img.rgba[4 * i + 1] = img.rgba[4 * i + 2] = grey;
        img.rgba[4 * i + 3] = alpha;
    }
    return render::encode_png(img);
}

} // namespace

TEST(Gltf, TextureCacheSharesAndRemembersFailures) {
    std::vector<std::uint8_t> png = png_bytes(2, 2, 200, 255);
    // The PNG and the four stray bytes lie end to end, so the second view starts at the PNG's
    // size.
    std::vector<std::uint8_t> bin = png;
    bin.insert(bin.end(), {0xFF, 0xD8, 0xFF, 0xE0}); // a JPEG start
    GltfDocument doc;
    // Textures 0 and 1 both lead to image 0, texture 2 to the bytes that are no PNG, and texture 3
    // to an image outside the buffer.
    doc.root =
        parse("{\"bufferViews\":[{\"buffer\":0,\"byteLength\":" + std::to_string(png.size()) +
              "},{\"buffer\":0,\"byteOffset\":" + std::to_string(png.size()) +
              ",\"byteLength\":4}],\"images\":[{\"bufferView\":0},{\"bufferView\":1},{\"uri\":\"x."
              "png\"}],"
              "\"textures\":[{\"source\":0},{\"source\":0},{\"source\":1},{\"source\":2}]}");
    doc.bin = bin.data();
    doc.bin_size = bin.size();
    GltfTextureCache cache(doc);
    // Each entry is a material's texture reference and its index counts textures, not images.
    // There is no texture 9.
    const json::Value infos =
        parse("[{\"index\":0},{\"index\":1},{\"index\":2},{\"index\":3},{\"index\":9}]");
    auto a = cache.image_for(&infos.items()[0]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->width, 2);
    EXPECT_EQ(cache.image_for(&infos.items()[1]), a); // same image, decoded once
    EXPECT_FALSE(cache.image_for(&infos.items()[2])); // not a PNG
    EXPECT_FALSE(cache.image_for(&infos.items()[3])); // by uri
    // An index past the textures and a missing reference both give a null image instead of an
    // error.
    EXPECT_FALSE(cache.image_for(&infos.items()[4]));
    EXPECT_FALSE(cache.image_for(nullptr));
}

TEST(Gltf, DecalAlpha) {
    SkinnedMesh mesh;
    // The second u is the first plus one whole repeat. With wrapping, both fall on pixel 0 of the
    // two: 0.25 * 2 = 0.5, rounded down.
    mesh.uvs = {{0.25f, 0.25f}, {1.25f, 0.25f}};
    auto img = std::make_shared<Image>();
    img->width = 2, img->height = 1;
    // Key pixel (sampled at u 0.25) is light 200; the other is 50.
    img->pixels = {200, 200, 200, 255, 50, 50, 50, 255};
    auto decal = make_decal_alpha(img, mesh);
    ASSERT_NE(decal, img);
    // The pixel with the key colour becomes fully transparent.
    EXPECT_EQ(decal->pixels[3], 0);
    // Alpha grows with the distance below the key: 150 * 255 / 200 = 191.25, cut to 191.
    EXPECT_EQ(decal->pixels[7], static_cast<std::uint8_t>((200.0f - 50.0f) * 255.0f / 200.0f));
    EXPECT_EQ(img->pixels[7], 255); // the original is kept

    auto translucent = std::make_shared<Image>(*img);
    // One pixel just short of opaque is enough, and it is not the key pixel: an image that has its
    // own transparency is handed back as the same object.
    translucent->pixels[7] = 254;
    EXPECT_EQ(make_decal_alpha(translucent, mesh), translucent);
    auto dark = std::make_shared<Image>(*img);
    // Makes the key pixel nearly black. Keying needs a light background, so this image too comes
    // back unchanged.
    dark->pixels[0] = dark->pixels[1] = dark->pixels[2] = 7;
    EXPECT_EQ(make_decal_alpha(dark, mesh), dark);
    EXPECT_EQ(make_decal_alpha(img, SkinnedMesh()), img); // no texture coordinates
}
