/*
 * Exercises the binary glTF loader from raw bytes to a skinned model. Most tests take a valid
 * humanoid from the builder, change one part of it, serialise it and load the bytes, then compare
 * either the exact error text or the resulting skeleton, meshes and textures. The edits refer to
 * nodes, meshes and materials by their position in the builder's document, so they depend on its
 * layout. The last group covers file access and the built-in rig, which is loaded once per process
 * and therefore needs a death test for its failure path.
 */
#include "../src/glb.h"

#include "glb_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

using namespace tessaline;
using namespace tessaline::assets;
using tools::GlbBuilder;
using tools::make_humanoid;

namespace {

Result<SkinnedModel> load(const std::vector<std::uint8_t>& bytes, float height = 5) {
    return load_glb(bytes.data(), bytes.size(), height);
}

// A successful load gives "(loaded)", which matches no expected error, so a case that wrongly
// loads fails with readable text instead of reading an error that is not there.
std::string error_of(const std::vector<std::uint8_t>& bytes, float height = 5) {
    auto r = load(bytes, height);
    return r ? std::string("(loaded)") : r.error();
}

// The text must be valid JSON: the result is unwrapped without a check.
json::Value parse(const char* text) {
    return json::parse(text).value();
}

// Edits one member of an element of a top-level array.
void set_in(GlbBuilder& b, const char* array, std::uint64_t index, const char* key, json::Value v) {
    b.element(array, index).set(key, std::move(v));
}

// Drops a top-level member by rebuilding the document without it.
void drop(GlbBuilder& b, const char* key) {
    json::Value d = json::Value::object();
    for (std::size_t i = 0; i < b.doc.keys().size(); ++i)
        if (b.doc.keys()[i] != key) d.set(b.doc.keys()[i], b.doc.items()[i]);
    b.doc = std::move(d);
}

// Model-space positions of a mesh after loading, plus the offset.
std::vector<Vec3> placed(const SkinnedModel& m, std::size_t mesh) {
    std::vector<Vec3> pos, nor;
    // A default pose with one entry per joint puts the mesh where it rests, so the positions can
    // be compared with the model's stated height and centre.
    skin_mesh(m.meshes[mesh],
              m.skeleton->skinning_matrices(animation::Pose(m.skeleton->joints.size())), m.offset,
              pos, nor);
    return pos;
}

} // namespace

TEST(Glb, LoadsTheHumanoid) {
    auto r = load(make_humanoid().build());
    ASSERT_TRUE(r) << r.error();
    const SkinnedModel& m = r.value();
    ASSERT_EQ(m.meshes.size(), 6u);
    const auto& sk = *m.skeleton;
    ASSERT_EQ(sk.joints.size(), 6u);
    // Listed children first in the file: parents come first in the skeleton.
    EXPECT_EQ(sk.joints[0].name, "Torso");
    // The rig is flat: each joint after the torso hangs directly from it.
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(sk.joints[i].parent, 0) << sk.joints[i].name;
    // The head box was bound to file joint 0 (Head), now renumbered.
    EXPECT_EQ(m.meshes[0].name, "Head");
    // Goes through the first vertex's first influence to a joint name, because the number itself
    // differs from the one in the file.
    EXPECT_EQ(sk.joints[m.meshes[0].joints[0][0]].name, "Head");
    // The armature's shift lives in the root transform, not the joints.
    EXPECT_EQ(sk.joints[0].translation, Vec3(0, 2, 0));

    // Standing on y = 0, about 5 tall, centred.
    Vec3 lo(1e30f, 1e30f, 1e30f), hi(-1e30f, -1e30f, -1e30f);
    for (std::size_t k = 0; k < m.meshes.size(); ++k)
        for (Vec3 p : placed(m, k)) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
    EXPECT_NEAR(lo.y, 0, 1e-5f);
    EXPECT_NEAR(hi.y, 5, 1e-4f);
    EXPECT_NEAR(m.height, 5, 1e-4f);
    // The two extremes cancel when the box is centred on the axis, whatever its width.
    EXPECT_NEAR(lo.x + hi.x, 0, 1e-5f);
    EXPECT_NEAR(lo.z + hi.z, 0, 1e-5f);

    // Materials: the head is textured (opaque light key: a decal), the rest coloured.
    ASSERT_TRUE(m.meshes[0].texture);
    // Byte 3 is the alpha of the first pixel; a value under 255 shows that the opaque source
    // texture was given transparency.
    EXPECT_LT(m.meshes[0].texture->pixels[3], 255);
    EXPECT_FALSE(m.meshes[1].texture);
    // The file's factor is linear and the mesh stores it gamma encoded: 0.8 to the power 1/2.2 is
    // about 0.904.
    EXPECT_NEAR(m.meshes[1].colour.x, std::pow(0.8f, 0.45454544f), 1e-6f);
    // A box has 6 faces of 2 triangles each, which makes 36 indices.
    EXPECT_EQ(m.meshes[1].indices.size(), 36u);
}

TEST(Glb, ScalingAndFacing) {
    auto tall = load(make_humanoid().build(), 10);
    ASSERT_TRUE(tall);
    EXPECT_NEAR(tall.value().height, 10, 1e-3f);
    // A rig whose left arm lies at +x comes out turned half round.
    tools::HumanoidOptions wrong;
    wrong.left_arm_at_positive_x = true;
    auto turned = load(make_humanoid(wrong).build());
    ASSERT_TRUE(turned);
    const auto& sk = *turned.value().skeleton;
    // Element 12 of a column-major matrix is its x translation, so this reads how far to the side
    // each arm joint sits.
    const float left = sk.global_bind()[sk.find_joint("Left Arm")][12];
    const float right = sk.global_bind()[sk.find_joint("Right Arm")][12];
    EXPECT_LT(left, right);
    // Without arm joints of those names it is only scaled.
    GlbBuilder b = make_humanoid(wrong);
    // Node 2 is the left arm. Renaming it removes one of the two names that the facing check
    // needs, so the arm keeps its larger x and the comparison below runs the other way.
    set_in(b, "nodes", 2, "name", json::Value(std::string("Arm A")));
    auto plain = load(b.build());
    ASSERT_TRUE(plain);
    const auto& sk2 = *plain.value().skeleton;
    EXPECT_GT(sk2.global_bind()[sk2.find_joint("Arm A")][12],
              sk2.global_bind()[sk2.find_joint("Right Arm")][12]);
}

TEST(Glb, ContainerErrors) {
    std::vector<std::uint8_t> good = make_humanoid().build();
    // 19 bytes is one short of the 12-byte file header plus one 8-byte chunk header.
    EXPECT_EQ(error_of(std::vector<std::uint8_t>(19, 0)), "not a glb file");
    auto v1 = good;
    // Byte 4 is the low byte of the little-endian version number.
    v1[4] = 1;
    EXPECT_EQ(error_of(v1), "not a glTF 2.0 binary");
    auto magic = good;
    // The magic is compared with its case: the file must begin with a lower-case g.
    magic[0] = 'G';
    EXPECT_EQ(error_of(magic), "not a glTF 2.0 binary");
    auto longer = good;
    const std::uint32_t declared = static_cast<std::uint32_t>(good.size() + 1);
    // The total length sits at offset 8 of the header. Here it claims one byte more than there is.
    std::memcpy(longer.data() + 8, &declared, 4);
    EXPECT_EQ(error_of(longer), "truncated glb");
    auto cut = good;
    cut.resize(good.size() - 1);
    // The declared length is unchanged: one more than the data.
    EXPECT_EQ(error_of(cut), "truncated glb");
    // A chunk that runs past the end: declared length matches the data.
    auto runs = good;
    // The first chunk's length sits at offset 12 and its data starts at 20. Added in 32 bits, 20 +
    // 0xFFFFFFF0 wraps round to 4 and would seem to fit, so the bound has to hold without that
    // overflow.
    const std::uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(runs.data() + 12, &huge, 4);
    EXPECT_EQ(error_of(runs), "truncated glb chunk");

    GlbBuilder b = make_humanoid();
    std::string text = b.doc.dump();
    // A null pointer leaves that chunk out of the container, so each of the two required chunks is
    // missing once.
    EXPECT_EQ(error_of(tools::glb_container(nullptr, &b.bin)), "glb has no JSON chunk");
    EXPECT_EQ(error_of(tools::glb_container(&text, nullptr)), "glb has no binary chunk");
    // The closing brace at offset 10 stands where an array element or a closing bracket is due.
    // Searching backwards from position 0 makes rfind a prefix test, so the parser's wording after
    // the offset is free to change.
    std::string bad = "{\"nodes\":[}";
    EXPECT_EQ(
        error_of(tools::glb_container(&bad, &b.bin)).rfind("glb JSON: JSON error at offset 10", 0),
        0u);
}

TEST(Glb, ExtraAndUnpaddedChunks) {
    GlbBuilder b = make_humanoid();
    std::vector<std::uint8_t> good = b.build();
    // Insert an unknown chunk after the header and append a second JSON chunk
    // whose length is not a multiple of 4 and which ends the data.
    std::vector<std::uint8_t> out(good.begin(), good.begin() + 12);
    // A chunk is a 32-bit little-endian length, a four-byte type and then the payload.
    const std::uint8_t unknown[] = {4, 0, 0, 0, 'X', 'Y', 'Z', 'W', 1, 2, 3, 4};
    out.insert(out.end(), std::begin(unknown), std::end(unknown));
    out.insert(out.end(), good.begin() + 12, good.end());
    // The second document is an empty object. If it replaced the first one, the load would fail
    // for want of nodes.
    const std::uint8_t tail[] = {2, 0, 0, 0, 'J', 'S', 'O', 'N', '{', '}'};
    out.insert(out.end(), std::begin(tail), std::end(tail));
    const std::uint32_t total = static_cast<std::uint32_t>(out.size());
    // The header was copied from the smaller file, so its total length must be brought up to date
    // or the sizes would disagree.
    std::memcpy(out.data() + 8, &total, 4);
    auto r = load(out);
    EXPECT_TRUE(r) << (r ? "" : r.error());
}

TEST(Glb, DocumentErrorsInOrder) {
    struct Case {
        const char* error;
        std::function<void(GlbBuilder&)> edit;
    };
    // Node 0 is the armature, 1 the head, 2 the left arm and 3 the torso, which holds the other
    // parts as children. Giving node 1 the child 1 or 2 therefore gives that child a second
    // parent, which is refused as not a tree. In the cycle case each node has just one parent, so
    // counting parents cannot find it and the loop has to be detected separately.
    const Case cases[] = {
        {"glb has no nodes", [](GlbBuilder& b) { drop(b, "nodes"); }},
        {"glb has no nodes", [](GlbBuilder& b) { b.doc.set("nodes", json::Value::array()); }},
        {"bad child index",
         [](GlbBuilder& b) { set_in(b, "nodes", 0, "children", parse("[99]")); }},
        {"bad node matrix",
         [](GlbBuilder& b) { set_in(b, "nodes", 0, "matrix", parse("[1,2,3]")); }},
        {"bad node transform",
         [](GlbBuilder& b) { set_in(b, "nodes", 1, "rotation", parse("[0,0,0]")); }},
        {"bad node transform",
         [](GlbBuilder& b) { set_in(b, "nodes", 1, "scale", parse("[1,1,\"x\"]")); }},
        {"node hierarchy is not a tree",
         [](GlbBuilder& b) { set_in(b, "nodes", 1, "children", parse("[1]")); }},
        {"node hierarchy is not a tree",
         [](GlbBuilder& b) { set_in(b, "nodes", 1, "children", parse("[2]")); }},
        {"node hierarchy has a cycle",
         [](GlbBuilder& b) {
             // Armature <-> Torso: each the other's only parent.
             set_in(b, "nodes", 3, "children", parse("[0, 1, 2, 4, 5, 6]"));
         }},
        {"glb has no skin (not a rigged model)", [](GlbBuilder& b) { drop(b, "skins"); }},
        {"skin has no joints",
         [](GlbBuilder& b) { set_in(b, "skins", 0, "joints", json::Value::array()); }},
        {"skin has 300 joints, more than the limit of 256",
         [](GlbBuilder& b) {
             // All 300 entries name the same node. The expected error is the limit and not the
             // duplicate, which fixes the order of the two checks.
             json::Value many = json::Value::array();
             for (int i = 0; i < 300; ++i) many.push_back(json::Value(1.0));
             set_in(b, "skins", 0, "joints", std::move(many));
         }},
        {"bad joint node",
         [](GlbBuilder& b) { set_in(b, "skins", 0, "joints", parse("[1,2,3,4,5,60]")); }},
        {"duplicate joint",
         [](GlbBuilder& b) { set_in(b, "skins", 0, "joints", parse("[1,2,3,4,5,5]")); }},
        {"skin has no inverse bind matrices",
         [](GlbBuilder& b) { set_in(b, "skins", 0, "inverseBindMatrices", parse("-1")); }},
        {"bad accessor index",
         [](GlbBuilder& b) { set_in(b, "skins", 0, "inverseBindMatrices", parse("5000")); }},
        {"inverse bind matrix count mismatch",
         [](GlbBuilder& b) { set_in(b, "skins", 0, "joints", parse("[1,2,3,4,5]")); }},
        {"skeleton has several roots with different parents",
         [](GlbBuilder& b) {
             // Head's node is no longer under the torso but at the top: a second root.
             set_in(b, "nodes", 3, "children", parse("[2, 4, 5, 6]"));
         }},
        {"joints must use translation/rotation/scale, not a matrix",
         [](GlbBuilder& b) {
             // Even an identity matrix is refused on a joint: what counts is that the member is
             // present, not its value.
             set_in(b, "nodes", 1, "matrix", parse("[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]"));
         }},
        {"invalid skeleton",
         [](GlbBuilder& b) {
             // Each component is a finite float, their sum is not.
             set_in(b, "nodes", 1, "translation", parse("[3e38, 3e38, 0]"));
         }},
        {"glb has no meshes", [](GlbBuilder& b) { drop(b, "meshes"); }},
        {"glb has no triangle meshes",
         [](GlbBuilder& b) {
             // Mode 1 draws lines. All six meshes are changed, so no triangle primitive is left in
             // the model.
             for (int k = 0; k < 6; ++k) {
                 json::Value prims = *b.element("meshes", k).find("primitives");
                 json::Value p = prims.items()[0];
                 p.set("mode", json::Value(1.0));
                 json::Value list = json::Value::array();
                 list.push_back(p);
                 set_in(b, "meshes", k, "primitives", list);
             }
         }},
    };
    // Each case edits a fresh humanoid, so one case's damage cannot hide the error expected from
    // the next.
    for (const Case& c : cases) {
        GlbBuilder b = make_humanoid();
        c.edit(b);
        EXPECT_EQ(error_of(b.build()), c.error);
    }
}

namespace {

// Replaces an attribute of the first box's primitive.
void set_attr(GlbBuilder& b, const char* attr, json::Value v) {
    // Works on copies from the inside out: the attribute goes into the attributes, those into the
    // primitive, and the primitive into a new list that replaces the old one. The mesh is left
    // with this one primitive.
    json::Value prims = *b.element("meshes", 0).find("primitives");
    json::Value p = prims.items()[0];
    json::Value attrs = *p.find("attributes");
    attrs.set(attr, std::move(v));
    p.set("attributes", std::move(attrs));
    json::Value list = json::Value::array();
    list.push_back(std::move(p));
    set_in(b, "meshes", 0, "primitives", std::move(list));
}

// Like set_attr, but for a member of the primitive itself, such as its indices or material.
void set_prim(GlbBuilder& b, const char* key, json::Value v) {
    json::Value p = b.element("meshes", 0).find("primitives")->items()[0];
    p.set(key, std::move(v));
    json::Value list = json::Value::array();
    list.push_back(std::move(p));
    set_in(b, "meshes", 0, "primitives", std::move(list));
}

// JSON numbers are held as doubles, which represent the small accessor numbers used here exactly.
json::Value index_value(std::uint64_t i) {
    return json::Value(static_cast<double>(i));
}

} // namespace

TEST(Glb, MeshErrors) {
    struct Case {
        const char* error;
        std::function<void(GlbBuilder&)> edit;
    };
    const std::size_t n = 24; // vertices of one box
    const Case cases[] = {
        {"mesh without positions", [](GlbBuilder& b) { set_attr(b, "POSITION", parse("\"x\"")); }},
        {"mesh without positions",
         [&](GlbBuilder& b) {
             // The count of 24 elements is right and just the type is wrong. The accessor is
             // appended while the argument is evaluated, so it exists before the attribute refers
             // to it.
             set_attr(b, "POSITION", index_value(b.add_floats(std::vector<float>(2 * n), "VEC2")));
         }},
        {"bad normals",
         [&](GlbBuilder& b) {
             // 23 normals for 24 vertices: the type is right, the count is one short.
             set_attr(b, "NORMAL",
                      index_value(b.add_floats(std::vector<float>(3 * (n - 1)), "VEC3")));
         }},
        {"bad texcoords",
         [&](GlbBuilder& b) {
             // As many elements as there are vertices, but with three components where texture
             // coordinates have two.
             set_attr(b, "TEXCOORD_0",
                      index_value(b.add_floats(std::vector<float>(3 * n), "VEC3")));
         }},
        {"mesh is not skinned (JOINTS_0 missing)",
         [](GlbBuilder& b) { set_attr(b, "JOINTS_0", parse("null")); }},
        {"mesh is not skinned (WEIGHTS_0 missing)",
         [](GlbBuilder& b) { set_attr(b, "WEIGHTS_0", parse("-3")); }},
        {"joint index out of range",
         [&](GlbBuilder& b) {
             std::vector<std::uint8_t> j(4 * n, 0);
             // Byte 7 is vertex 1, influence 3. The range check covers it although it would not
             // move the vertex.
             j[7] = 6; // = joint count, on an influence of weight 0
             set_attr(b, "JOINTS_0", index_value(b.add_u8(j, "VEC4")));
         }},
        {"index count is not a multiple of 3",
         [](GlbBuilder& b) {
             // Four indices make one triangle with one left over.
             set_prim(b, "indices", index_value(b.add_u16({0, 1, 2, 3}, "SCALAR")));
         }},
        {"index out of range",
         [](GlbBuilder& b) {
             // The vertices are numbered 0 to 23, so 24 is the first index out of range.
             set_prim(b, "indices", index_value(b.add_u16({0, 1, 24}, "SCALAR")));
         }},
        {"indices must be scalar",
         [](GlbBuilder& b) {
             set_prim(b, "indices", index_value(b.add_u16({0, 1, 2, 3}, "VEC2")));
         }},
        {"bad material colour",
         [](GlbBuilder& b) {
             // A base colour needs four components, alpha included; three are refused instead of
             // being filled up.
             set_in(b, "materials", 1, "pbrMetallicRoughness",
                    parse("{\"baseColorFactor\":[1,1,1]}"));
         }},
    };
    for (const Case& c : cases) {
        GlbBuilder b = make_humanoid();
        c.edit(b);
        EXPECT_EQ(error_of(b.build()), c.error);
    }
    // The wanted height is an argument of the loader and not part of the document, so these two
    // cases stand outside the table.
    EXPECT_EQ(error_of(make_humanoid().build(), 0), "model has no height");
    EXPECT_EQ(error_of(make_humanoid().build(), -1), "model has no height");
}

TEST(Glb, VertexDefaultsAndWeights) {
    GlbBuilder b = make_humanoid();
    // A null or a string in place of an accessor number counts as an absent attribute for normals
    // and texture coordinates, which have defaults. The same null on JOINTS_0 is an error.
    set_attr(b, "NORMAL", parse("null"));
    set_attr(b, "TEXCOORD_0", parse("\"none\""));
    // Four weights per vertex, so vertex v starts at element 4 * v.
    std::vector<float> w(4 * 24, 0);
    w[4] = -1;          // vertex 1: negative counts as 0, then all zero
    w[8] = 2, w[9] = 2; // vertex 2: (0.5, 0.5, 0, 0)
    set_attr(b, "WEIGHTS_0", index_value(b.add_floats(w, "VEC4")));
    std::vector<std::uint8_t> j(4 * 24, 0);
    // The second influence of vertex 2 uses joint 3, so its two equal weights belong to different
    // joints.
    j[9] = 3;
    set_attr(b, "JOINTS_0", index_value(b.add_u8(j, "VEC4")));
    // No indices: 0 .. n - 1.
    json::Value p = b.element("meshes", 0).find("primitives")->items()[0];
    // Rebuilds the primitive member by member, as drop does for the document; keys and items run
    // in parallel.
    json::Value lean = json::Value::object();
    for (std::size_t i = 0; i < p.keys().size(); ++i)
        if (p.keys()[i] != "indices") lean.set(p.keys()[i], p.items()[i]);
    json::Value list = json::Value::array();
    list.push_back(lean);
    set_in(b, "meshes", 0, "primitives", list);

    auto r = load(b.build());
    ASSERT_TRUE(r) << r.error();
    const SkinnedMesh& m = r.value().meshes[0];
    EXPECT_EQ(m.normals[0], Vec3(0, 1, 0));
    EXPECT_EQ(m.uvs[5], std::make_pair(0.0f, 0.0f));
    // A vertex with no usable weight hangs fully on its first influence and so still follows a
    // joint.
    EXPECT_EQ(m.weights[1], (std::array<float, 4>{1, 0, 0, 0}));
    // Weights are divided by their sum: 2 / (2 + 2) = 0.5.
    EXPECT_EQ(m.weights[2], (std::array<float, 4>{0.5f, 0.5f, 0, 0}));
    EXPECT_EQ(m.indices.size(), 24u);
    EXPECT_EQ(m.indices[23], 23u);
    // Missing coordinates read as (0, 0), which still key the decal.
    EXPECT_TRUE(m.texture);
}

TEST(Glb, TwoRootsUnderOneParentLoad) {
    GlbBuilder b = make_humanoid();
    // Head hangs directly under the armature beside the torso.
    set_in(b, "nodes", 0, "children", parse("[3, 1]"));
    set_in(b, "nodes", 3, "children", parse("[2, 4, 5, 6]"));
    auto r = load(b.build());
    ASSERT_TRUE(r) << r.error();
    int roots = 0;
    // A parent of -1 marks a root; the comparison adds 1 for each.
    for (const auto& j : r.value().skeleton->joints) roots += j.parent == -1;
    EXPECT_EQ(roots, 2);
}

TEST(Glb, FileLoading) {
    EXPECT_EQ(load_glb_file("/nonexistent/rig.glb", 5).error(), "cannot open /nonexistent/rig.glb");
    std::string dir = std::filesystem::temp_directory_path() / "tessaline_glb_test";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/big.glb";
    {
        // The inner block ends the handle's use before the loader opens the same path.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        // Sparse: one byte past the limit, refused before it is read whole.
        std::fseek(f, 0x4000000, SEEK_SET);
        // Offset 0x4000000 is 64 MiB, so writing one byte there makes the file 64 MiB + 1 byte
        // long.
        std::fputc(0, f);
        std::fclose(f);
    }
    // The message shows that the size decided: a full-length file with a wrong magic gives "not a
    // glTF 2.0 binary" instead.
    EXPECT_EQ(load_glb_file(path, 5).error(), "not a glb file");
    std::filesystem::remove_all(dir);
}

TEST(Glb, BuiltinRigLoadsOnceAndIsShared) {
    // The preset text proves that a successful load leaves the caller's error string alone.
    std::string error = "unchanged";
    auto a = builtin_r6_rig(&error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(error, "unchanged");
    // The second call gives the very same object, and shows that the error argument may be left
    // out.
    EXPECT_EQ(builtin_r6_rig(), a);
    EXPECT_NEAR(a->height, 5, 1e-4f);
}

TEST(GlbDeathTest, BuiltinRigMissingReportsOnce) {
    // The rig's load result lasts for the life of the process, and the test above may already have
    // loaded it. The threadsafe style runs the test binary anew for the child, which therefore
    // starts without that result.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string rig = TESSALINE_TEST_RIG;
    auto child = [&] {
        // Both renames act on the real file that other tests use, so it must be moved back before
        // the child exits.
        std::filesystem::rename(rig, rig + ".hidden");
        std::string e1, e2;
        auto a = builtin_r6_rig(&e1);
        // Back in place: a second call must not search again.
        std::filesystem::rename(rig + ".hidden", rig);
        auto b = builtin_r6_rig(&e2);
        std::fprintf(stderr, "[%s][%s]", e1.c_str(), e2.c_str());
        // Exit code 0 means that both calls failed, the second one with the file present again.
        std::exit(!a && !b ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0),
                "\\[r6_rig.glb not found\\]\\[r6_rig.glb not found\\]");
    // Checked in the parent, to make sure that the child put the file back for later tests.
    EXPECT_TRUE(std::filesystem::exists(rig));
}

namespace {

// Points the first primitive of mesh k at the index accessor.
void set_indices(GlbBuilder& b, std::uint64_t mesh, std::uint64_t accessor) {
    json::Value p = b.element("meshes", mesh).find("primitives")->items()[0];
    p.set("indices", index_value(accessor));
    json::Value list = json::Value::array();
    list.push_back(std::move(p));
    set_in(b, "meshes", mesh, "primitives", std::move(list));
}

} // namespace

TEST(Glb, IndicesSharedByManyPrimitivesAreBoundedInAll) {
    // One accessor of 999,999 indices; each primitive that uses it costs its
    // full length again.
    struct Case {
        std::uint64_t primitives;
        const char* error; // null: loads
    };
    // Four uses come to 3,999,996 indices and load; six come to 5,999,994 and are refused. The
    // limit thus applies to the sum over the model and not to a single mesh.
    const Case cases[] = {{4, nullptr}, {6, "model has too many indices"}};
    for (const Case& c : cases) {
        GlbBuilder b = make_humanoid();
        // Zero is a valid vertex and 999,999 is a multiple of 3, so neither the range check nor
        // the triangle check can refuse this accessor first.
        const std::uint64_t big = b.add_u16(std::vector<std::uint16_t>(999999, 0), "SCALAR");
        for (std::uint64_t m = 0; m < c.primitives; ++m) set_indices(b, m, big);
        auto r = load(b.build());
        if (!c.error) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r.value().meshes[0].indices.size(), 999999u);
        } else {
            EXPECT_EQ(r ? std::string("(loaded)") : r.error(), c.error) << c.primitives;
        }
    }
}

TEST(Glb, MeshesSharingATextureShareItsDecal) {
    GlbBuilder b = make_humanoid();
    // Every box wears the face texture; their texture coordinates give the
    // same key colour.
    for (std::uint64_t m = 0; m < 6; ++m) {
        json::Value p = b.element("meshes", m).find("primitives")->items()[0];
        // Material 1 is the textured one.
        p.set("material", json::Value(1.0));
        json::Value list = json::Value::array();
        list.push_back(std::move(p));
        set_in(b, "meshes", m, "primitives", std::move(list));
    }
    auto r = load(b.build());
    ASSERT_TRUE(r) << r.error();
    const auto& meshes = r.value().meshes;
    // Must hold before the next line reads through the pointer.
    ASSERT_TRUE(meshes[0].texture);
    EXPECT_NE(meshes[0].texture->pixels[3], 255); // a decal, with alpha
    // Compares pointers, not pixels: the decal is made once and shared between the meshes.
    for (const auto& mesh : meshes) EXPECT_EQ(mesh.texture, meshes[0].texture) << mesh.name;
}

TEST(Glb, TextureLargerThanTheBoundIsRefusedBeforeDecoding) {
    // The header claims 8192 x 8192 (256 MiB decoded); nothing else follows.
    GlbBuilder b = make_humanoid();
    std::vector<std::uint8_t> png = {137,  80,  78,  71,  13,  10, 26, 10,   0, 0, 0,
                                     13,   'I', 'H', 'D', 'R', 0,  0,  0x20, 0, 0, 0,
                                     0x20, 0,   8,   6,   0,   0,  0,  0,    0, 0, 0};
    // Image 0 now reads from the new view. Since there is no pixel data, the size error can come
    // from nothing but the claimed dimensions.
    set_in(b, "images", 0, "bufferView", index_value(b.add_view(png.data(), png.size())));
    EXPECT_EQ(error_of(b.build()), "model textures too large (over 128 MiB decoded)");
}
