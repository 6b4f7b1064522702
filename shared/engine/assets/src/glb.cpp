/*
 * Turns the bytes of a binary glTF file into a skinned model: container, node tree, skin, skeleton
 * and meshes, then a final scaling to the wanted height. Each stage relies on what the earlier
 * ones checked, and the first error text ends the load. Three numberings meet here: nodes, joints
 * in skin order and joints in skeleton order. SkinJoints maps between them, and finished vertices
 * hold skeleton indices. Loading from disk and a built-in rig, loaded once and shared, sit on top.
 */
#include "glb.h"

#include "gltf.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#if !defined(_WIN32) && __has_include(<unistd.h>)
#include <unistd.h>
#endif

namespace tessaline::assets {

namespace {

// 64 MiB, tested both on the buffer and, for files, before anything is read.
constexpr std::size_t max_file_size = 0x4000000;
constexpr std::size_t max_nodes = 4096;
constexpr std::uint64_t max_vertices = 0x100000;
// Bounds the number as read from the JSON; it says nothing about how many accessors the file has.
constexpr std::uint64_t accessor_index_limit = 0x100000;
// Indices of all primitives together: primitives may share one large index
// accessor, which the vertex bound does not see.
constexpr std::uint64_t max_indices = 0x400000;

// Puts the bytes together low byte first, so neither the host's byte order nor the alignment of p
// matters. They are widened before the shift because a high last byte would not fit a signed int.
std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// A node as the file gives it, except for parent: the file lists children only, so read_node_tree
// fills that in once all nodes are read. -1 means a top node.
struct GltfNode {
    std::string name;
    std::vector<std::uint64_t> children;
    std::int32_t parent = -1;
    bool has_matrix = false;
    Mat4 matrix;
    Vec3 translation;
    Vec3 scale{1, 1, 1};
    Quat rotation;

    // Scale acts first, then rotation, then translation. A matrix given in the file replaces all
    // three.
    Mat4 local_matrix() const {
        if (has_matrix) return matrix;
        return Mat4::translation(translation) * Mat4::rotation(rotation) * Mat4::scale(scale);
    }
};

using Fail = Result<SkinnedModel>;

// The accessor that member `index` names, when it has the given shape; "missing" is the
// text when the member is no valid index or the shape differs, else the accessor's own.
Result<AccessorData> read_attribute(const GltfDocument& doc, const json::Value* index,
                                    int components, std::uint64_t count, bool check_count,
                                    const char* missing) {
    std::uint64_t a = 0;
    if (!read_index(index, accessor_index_limit, a)) return Result<AccessorData>::err(missing);
    AccessorData out;
    std::string error;
    if (!doc.read_accessor(a, out, error)) return Result<AccessorData>::err(error);
    // POSITION is read without a count check because it sets the vertex count that the other
    // streams must then match.
    if (out.components != components || (check_count && out.count != count))
        return Result<AccessorData>::err(missing);
    return out;
}

// Steps 1 to 3: the container, its first JSON and BIN chunks, and the parsed JSON; the
// document's BIN data points into `data`. Offsets are 64-bit so a padded length can't wrap.
Result<GltfDocument> read_container(const std::uint8_t* data, std::size_t size) {
    using R = Result<GltfDocument>;
    // 20 bytes are the 12-byte file header and one 8-byte chunk header, so the reads below stay
    // inside the buffer.
    if (!data || size < 20 || size > max_file_size) return R::err("not a glb file");
    if (std::memcmp(data, "glTF", 4) != 0 || read_u32(data + 4) != 2)
        return R::err("not a glTF 2.0 binary");
    // The declared length may be shorter than the buffer but not longer. The chunk walk itself
    // goes by the real size.
    if (size < read_u32(data + 8)) return R::err("truncated glb");

    const std::uint8_t* json_text = nullptr;
    std::size_t json_size = 0;
    GltfDocument doc;
    bool have_bin = false;
    std::uint64_t offset = 12;
    // The subtraction is unsigned, so offset must not pass size here. The initial size check and
    // the break at the end of the loop see to that.
    while (size - offset >= 8) {
        const std::uint64_t length = read_u32(data + offset);
        const std::uint32_t type = read_u32(data + offset + 4);
        // Compared with the room left rather than by adding to offset, so any 32-bit length can be
        // tested.
        if (length > size - offset - 8) return R::err("truncated glb chunk");
        const std::uint8_t* payload = data + offset + 8;
        // The first chunk of each kind counts; repeats and other types are stepped over.
        if (type == 0x4E4F534A && !json_text) {
            json_text = payload;
            json_size = length;
        } else if (type == 0x004E4942 && !have_bin) {
            doc.bin = payload;
            doc.bin_size = length;
            have_bin = true;
        }
        // Chunks start on multiples of four: a length of 5 takes 8 bytes, so the offset moves by
        // 16. The last chunk may lack its padding, and the offset can then land past the end.
        offset += 8 + ((length + 3) & ~std::uint64_t(3));
        if (offset >= size) break;
    }
    if (!json_text) return R::err("glb has no JSON chunk");

    auto parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(json_text), json_size));
    if (!parsed) return R::err("glb JSON: " + parsed.error());
    doc.root = std::move(parsed.value());
    if (!have_bin) return R::err("glb has no binary chunk");
    return doc;
}

// Step 4: one node's name, children (indices below node_count) and transform; the error
// text of the first member that is malformed.
Result<GltfNode> read_node(const json::Value& nj, std::size_t node_count) {
    using R = Result<GltfNode>;
    GltfNode node;
    // A missing name, or one that is not a string, leaves the node unnamed and is no error.
    if (const json::Value* name = find_member(nj, "name"); name && name->is_string())
        node.name = name->as_string();
    if (const json::Value* children = find_member(nj, "children");
        children && children->is_array()) {
        for (const json::Value& c : children->items()) {
            std::uint64_t k = 0;
            // The bound is the size of the whole node list, so a child may come later in the file
            // than its parent.
            if (!read_index(&c, node_count, k)) return R::err("bad child index");
            node.children.push_back(k);
        }
    }
    if (const json::Value* matrix = find_member(nj, "matrix")) {
        node.has_matrix = true;
        // The values are copied without transposing: glTF stores columns one after another, and
        // Mat4 likewise keeps its translation from element 12 on.
        if (!read_floats(matrix, 16, node.matrix.m)) return R::err("bad node matrix");
    }
    // These defaults stand for members the node doesn't have: no shift, unit scale and the
    // identity rotation in x, y, z, w order.
    float t[3] = {0, 0, 0}, s[3] = {1, 1, 1}, r[4] = {0, 0, 0, 1};
    if (!read_floats(find_member(nj, "translation"), 3, t) ||
        !read_floats(find_member(nj, "scale"), 3, s) ||
        !read_floats(find_member(nj, "rotation"), 4, r))
        return R::err("bad node transform");
    node.translation = {t[0], t[1], t[2]};
    node.scale = {s[0], s[1], s[2]};
    // A quaternion that isn't of unit length would bring scale into the rotation matrix.
    node.rotation = Quat(r[0], r[1], r[2], r[3]).normalized();
    return node;
}

// Steps 4 to 6: every node, then the parent links, which must form a tree without cycles.
Result<std::vector<GltfNode>> read_node_tree(const json::Value& root) {
    using R = Result<std::vector<GltfNode>>;
    const json::Value* nodes_json = find_member(root, "nodes");
    if (!nodes_json || !nodes_json->is_array() || nodes_json->items().empty() ||
        nodes_json->items().size() > max_nodes)
        return R::err("glb has no nodes");
    const std::size_t node_count = nodes_json->items().size();
    std::vector<GltfNode> nodes;
    nodes.reserve(node_count);
    for (const json::Value& nj : nodes_json->items()) {
        auto node = read_node(nj, node_count);
        if (!node) return R::err(std::move(node.error()));
        nodes.push_back(std::move(node.value()));
    }
    // Runs after all nodes are read, since a child index may point forwards.
    for (std::size_t j = 0; j < node_count; ++j) {
        for (std::uint64_t k : nodes[j].children) {
            // Refuses a node that two parents claim, that one parent lists twice, or that lists
            // itself. After this, climbing from a node follows a single chain.
            if (nodes[k].parent != -1 || k == j) return R::err("node hierarchy is not a tree");
            nodes[k].parent = static_cast<std::int32_t>(j);
        }
    }
    // One parent per node still allows a ring, such as 0 and 1 being each other's child. A climb
    // without a ring meets at most node_count nodes; in that example the third step exceeds 2 and
    // fails. Later climbs through parent depend on this check to come to an end.
    for (std::size_t k = 0; k < node_count; ++k) {
        std::size_t visited = 0;
        for (std::int32_t p = static_cast<std::int32_t>(k); p != -1; p = nodes[p].parent)
            if (++visited > node_count) return R::err("node hierarchy has a cycle");
    }
    return nodes;
}

// The first skin's joints: their nodes in skin order, the inverse bind matrices and the
// skeleton order (parents first).
struct SkinJoints {
    std::vector<std::size_t> node;         // joint (skin order) -> its node
    std::vector<std::int32_t> of_node;     // node -> joint, -1 for none
    AccessorData inverse_bind;             // 16 values a joint, in skin order
    std::vector<std::size_t> order;        // skeleton index -> joint
    std::vector<std::int32_t> skeleton_at; // joint -> skeleton index

    // The joint of the direct parent node of joint j's node, or -1; it does not look past
    // a parent that is no joint.
    std::int32_t parent_joint(const std::vector<GltfNode>& nodes, std::size_t j) const {
        std::int32_t p = nodes[node[j]].parent;
        return p < 0 ? -1 : of_node[static_cast<std::size_t>(p)];
    }
};

// Steps 7 to 9: the skin's joint list, its inverse bind matrices, and the order in which
// every joint follows its parent joint.
Result<SkinJoints> read_skin(const GltfDocument& doc, const std::vector<GltfNode>& nodes) {
    using R = Result<SkinJoints>;
    // Only the first skin is used; others in the file are ignored.
    const json::Value* skins = find_member(doc.root, "skins");
    if (!skins || !skins->is_array() || skins->items().empty())
        return R::err("glb has no skin (not a rigged model)");
    const json::Value& skin = skins->items()[0];
    const json::Value* joints_json = find_member(skin, "joints");
    if (!joints_json || !joints_json->is_array() || joints_json->items().empty() ||
        joints_json->items().size() > animation::Skeleton::max_joints) {
        // A filled list can get here only by being too long, so the message can give its length.
        if (joints_json && joints_json->is_array() && !joints_json->items().empty())
            return R::err("skin has " + std::to_string(joints_json->items().size()) +
                          " joints, more than the limit of " +
                          std::to_string(animation::Skeleton::max_joints));
        return R::err("skin has no joints");
    }
    SkinJoints sj;
    // The -1 entries do two jobs: they mark nodes that are no joint, and they reveal a node listed
    // twice.
    sj.of_node.assign(nodes.size(), -1);
    for (const json::Value& entry : joints_json->items()) {
        std::uint64_t n = 0;
        if (!read_index(&entry, nodes.size(), n)) return R::err("bad joint node");
        if (sj.of_node[n] != -1) return R::err("duplicate joint");
        // A joint's number is its place in the skin's list, which is also what the JOINTS_0 values
        // of the vertices refer to.
        sj.of_node[n] = static_cast<std::int32_t>(sj.node.size());
        sj.node.push_back(n);
    }
    const std::size_t joint_count = sj.node.size();

    // glTF lets a skin leave these matrices out, but this loader requires them.
    std::uint64_t a = 0;
    if (!read_index(find_member(skin, "inverseBindMatrices"), accessor_index_limit, a))
        return R::err("skin has no inverse bind matrices");
    std::string error;
    if (!doc.read_accessor(a, sj.inverse_bind, error)) return R::err(error);
    // The exact count is what lets build_skeleton copy 16 values per joint without a further
    // check.
    if (sj.inverse_bind.components != 16 || sj.inverse_bind.count != joint_count)
        return R::err("inverse bind matrix count mismatch");

    sj.skeleton_at.assign(joint_count, -1);
    std::vector<bool> visited(joint_count, false);
    // Each pass takes the joints whose parent joint is already placed. With the skin order arm,
    // torso, leg and both limbs under the torso, the first pass places torso and leg and the
    // second the arm. That gives order {1, 2, 0} and skeleton_at {2, 0, 1}.
    while (sj.order.size() < joint_count) {
        std::size_t before = sj.order.size();
        for (std::size_t j = 0; j < joint_count; ++j) {
            if (visited[j]) continue;
            std::int32_t pj = sj.parent_joint(nodes, j);
            // The -1 test has to come first, as it keeps a missing parent from being used as an
            // index.
            if (pj == -1 || visited[pj]) {
                visited[j] = true;
                sj.skeleton_at[j] = static_cast<std::int32_t>(sj.order.size());
                sj.order.push_back(j);
            }
        }
        // A pass that places nothing would repeat forever.
        if (sj.order.size() == before) return R::err("joint hierarchy is inconsistent");
    }
    return sj;
}

// Steps 10 to 12: the root joints' common parent, the root transform of its ancestors, and
// the skeleton's joints in skeleton order.
Result<std::shared_ptr<animation::Skeleton>> build_skeleton(const std::vector<GltfNode>& nodes,
                                                            const SkinJoints& sj) {
    using R = Result<std::shared_ptr<animation::Skeleton>>;
    const std::size_t joint_count = sj.node.size();
    // The sorting in read_skin succeeds only if some joint has no parent joint, so a first root is
    // found and can be used as an index below.
    std::int32_t first_root = -1;
    for (std::size_t j = 0; j < joint_count; ++j) {
        if (sj.parent_joint(nodes, j) != -1) continue;
        if (first_root == -1)
            first_root = static_cast<std::int32_t>(j);
        else if (nodes[sj.node[j]].parent != nodes[sj.node[first_root]].parent)
            return R::err("skeleton has several roots with different parents");
    }
    std::vector<std::int32_t> ancestors;
    // Collects from the nearest ancestor up to the top, and the product is then taken in reverse.
    // For a top node A with child B above the joints, the list is {B, A} and the root transform is
    // A * B.
    for (std::int32_t p = nodes[sj.node[first_root]].parent; p != -1; p = nodes[p].parent)
        ancestors.push_back(p);
    Mat4 root_transform;
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
        root_transform = root_transform * nodes[*it].local_matrix();

    auto skeleton = std::make_shared<animation::Skeleton>();
    // Skeleton order puts a parent ahead of its children, which rebuild() demands.
    for (std::size_t j : sj.order) {
        const GltfNode& node = nodes[sj.node[j]];
        // A Joint keeps its translation, rotation and scale apart, so a ready matrix has no place
        // to go. Ancestors outside the skin may have one, since they are folded into the root
        // transform.
        if (node.has_matrix)
            return R::err("joints must use translation/rotation/scale, not a matrix");
        animation::Joint joint;
        joint.name = node.name;
        std::int32_t pj = sj.parent_joint(nodes, j);
        // The parent has to be turned from a skin number into a skeleton index; the two differ
        // whenever the sorting moved a joint.
        joint.parent = pj == -1 ? -1 : sj.skeleton_at[pj];
        joint.translation = node.translation;
        joint.rotation = node.rotation;
        joint.scale = node.scale;
        std::memcpy(joint.inverse_bind.m, &sj.inverse_bind.values[16 * j],
                    sizeof joint.inverse_bind.m);
        skeleton->joints.push_back(std::move(joint));
    }
    // Set before rebuild(), which checks the root matrix and works it into the global bind
    // transforms.
    skeleton->root = root_transform;
    if (!skeleton->rebuild()) return R::err("invalid skeleton");
    return skeleton;
}

// The running totals of step 14 over all primitives of the model.
struct MeshTotals {
    std::uint64_t vertices = 0;
    std::uint64_t indices = 0;
};

// Steps 14.3 to 14.9: a triangle primitive's vertex streams, each influence's joint mapped
// to its skeleton index and the weights normalised (all weight on the first when they sum
// to nothing).
Result<SkinnedMesh> read_vertices(const GltfDocument& doc, const json::Value& prim,
                                  const SkinJoints& sj, MeshTotals& totals) {
    using R = Result<SkinnedMesh>;
    const json::Value* attrs = find_member(prim, "attributes");
    const json::Value* none = nullptr;
    auto attr = [&](const char* key) { return attrs ? find_member(*attrs, key) : none; };
    auto pos = read_attribute(doc, attr("POSITION"), 3, 0, false, "mesh without positions");
    if (!pos) return R::err(std::move(pos.error()));
    const std::uint64_t n = pos.value().count;
    std::uint64_t unused = 0;
    // A mesh without normals gets a default, but one that names an accessor of the wrong shape or
    // length is refused. Texture coordinates are handled in the same way.
    const bool has_normals = read_index(attr("NORMAL"), accessor_index_limit, unused);
    auto nor = has_normals ? read_attribute(doc, attr("NORMAL"), 3, n, true, "bad normals")
                           : Result<AccessorData>(AccessorData{});
    if (!nor) return R::err(std::move(nor.error()));
    const bool has_uvs = read_index(attr("TEXCOORD_0"), accessor_index_limit, unused);
    auto uv = has_uvs ? read_attribute(doc, attr("TEXCOORD_0"), 2, n, true, "bad texcoords")
                      : Result<AccessorData>(AccessorData{});
    if (!uv) return R::err(std::move(uv.error()));
    auto jnt =
        read_attribute(doc, attr("JOINTS_0"), 4, n, true, "mesh is not skinned (JOINTS_0 missing)");
    if (!jnt) return R::err(std::move(jnt.error()));
    auto wgt = read_attribute(doc, attr("WEIGHTS_0"), 4, n, true,
                              "mesh is not skinned (WEIGHTS_0 missing)");
    if (!wgt) return R::err(std::move(wgt.error()));
    // The total carries over between primitives, so many small ones can't exceed the limit
    // together. It is tested before this primitive's vertex arrays are built.
    totals.vertices += n;
    if (totals.vertices > max_vertices) return R::err("model has too many vertices");

    const std::vector<float>& p = pos.value().values;
    const std::vector<float>& nv = nor.value().values;
    const std::vector<float>& uvv = uv.value().values;
    const std::vector<float>& jv = jnt.value().values;
    const std::vector<float>& wv = wgt.value().values;
    const std::size_t joint_count = sj.node.size();
    SkinnedMesh mesh;
    mesh.positions.reserve(n);
    mesh.normals.reserve(n);
    mesh.uvs.reserve(n);
    mesh.joints.reserve(n);
    mesh.weights.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        mesh.positions.emplace_back(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
        // Normals are brought back to unit length; without any, all point straight up.
        mesh.normals.push_back(has_normals
                                   ? Vec3(nv[3 * i], nv[3 * i + 1], nv[3 * i + 2]).normalized()
                                   : Vec3(0, 1, 0));
        mesh.uvs.emplace_back(has_uvs ? uvv[2 * i] : 0.0f, has_uvs ? uvv[2 * i + 1] : 0.0f);
        std::array<std::uint16_t, 4> js{};
        std::array<float, 4> ws{};
        float sum = 0;
        for (int k = 0; k < 4; ++k) {
            const float j = jv[4 * i + k];
            // Negative weights become 0. In this argument order a NaN does too, because the
            // comparison with it is false.
            ws[k] = std::max(0.0f, wv[4 * i + k]);
            // Range-checked before the conversion; NaN fails too.
            if (!(j >= 0) || !(j < static_cast<float>(joint_count)))
                return R::err("joint index out of range");
            // Vertices store skeleton indices, the order in which the palette is built, and not
            // the file's skin numbers. The range check above covers influences with zero weight as
            // well, since they are mapped too.
            js[k] = static_cast<std::uint16_t>(sj.skeleton_at[static_cast<std::size_t>(j)]);
            sum += ws[k];
        }
        // Weights {2, 1, 1, 0} sum to 4 and become {0.5, 0.25, 0.25, 0}. The small threshold
        // avoids dividing by nearly nothing, and the fallback still gives the vertex a total
        // weight of 1.
        if (sum > 1e-6f) {
            for (float& w : ws) w /= sum;
        } else {
            ws = {1, 0, 0, 0};
        }
        mesh.joints.push_back(js);
        mesh.weights.push_back(ws);
    }
    return mesh;
}

// Step 14.10: the primitive's triangle indices over n vertices (0 .. n - 1 without an
// index accessor), added to the model's index total.
Result<std::vector<std::uint32_t>> read_triangles(const GltfDocument& doc, const json::Value& prim,
                                                  std::uint64_t n, MeshTotals& totals) {
    using R = Result<std::vector<std::uint32_t>>;
    std::vector<std::uint32_t> indices;
    std::uint64_t ia = 0;
    if (read_index(find_member(prim, "indices"), accessor_index_limit, ia)) {
        std::string error;
        if (!doc.read_indices(ia, indices, error)) return R::err(error);
    } else {
        // Without an index list, each three vertices in file order form a triangle.
        indices.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) indices[i] = static_cast<std::uint32_t>(i);
    }
    // Adds to the total of the whole model, so primitives that share one big accessor are charged
    // for it each time.
    totals.indices += indices.size();
    if (totals.indices > max_indices) return R::err("model has too many indices");
    // A leftover of one or two indices can't form a triangle. This also catches unindexed
    // primitives whose vertex count isn't a multiple of 3.
    if (indices.size() % 3 != 0) return R::err("index count is not a multiple of 3");
    // Code using the mesh looks vertices up by these numbers, so one past the end is refused here.
    for (std::uint32_t idx : indices)
        if (idx >= n) return R::err("index out of range");
    return indices;
}

// Step 14.11: the mesh with its material's base colour and texture (a decal where the
// texture is drawn on a key colour), when the primitive names a material.
Result<SkinnedMesh> with_material(SkinnedMesh mesh, const json::Value& prim,
                                  const json::Value* materials, GltfTextureCache& textures) {
    std::uint64_t mi = 0;
    // Without a usable material the mesh keeps its defaults, a white colour and no texture.
    if (!materials || !materials->is_array() ||
        !read_index(find_member(prim, "material"), materials->items().size(), mi))
        return mesh;
    float factor[4] = {1, 1, 1, 1};
    if (const json::Value* pbr = find_member(materials->items()[mi], "pbrMetallicRoughness")) {
        if (!read_floats(find_member(*pbr, "baseColorFactor"), 4, factor))
            return Result<SkinnedMesh>::err("bad material colour");
        mesh.texture = textures.image_for(find_member(*pbr, "baseColorTexture"));
        // Gets the mesh with its vertices and indices filled in, which is why read_meshes calls
        // this function last.
        mesh.texture = textures.decal_for(mesh.texture, mesh);
        // The cache keeps its error text instead of returning it, so one test after both calls
        // covers them.
        if (!textures.error().empty()) return Result<SkinnedMesh>::err(textures.error());
    }
    // glTF gives the colour factor in linear light, while mesh.colour is gamma-encoded.
    mesh.colour = {linear_to_gamma(factor[0]), linear_to_gamma(factor[1]),
                   linear_to_gamma(factor[2])};
    return mesh;
}

// Step 14: every triangle primitive of every mesh, in file order, as one skinned mesh each.
Result<std::vector<SkinnedMesh>> read_meshes(const GltfDocument& doc, const SkinJoints& sj) {
    using R = Result<std::vector<SkinnedMesh>>;
    const json::Value* materials = find_member(doc.root, "materials");
    // One cache lives through the whole loop, so all primitives get their textures from the same
    // object.
    GltfTextureCache textures(doc);
    const json::Value* meshes = find_member(doc.root, "meshes");
    if (!meshes || !meshes->is_array() || meshes->items().empty())
        return R::err("glb has no meshes");
    MeshTotals totals;
    std::vector<SkinnedMesh> out;
    for (const json::Value& mesh_json : meshes->items()) {
        const json::Value* primitives = find_member(mesh_json, "primitives");
        if (!primitives || !primitives->is_array()) continue;
        for (const json::Value& prim : primitives->items()) {
            // A missing mode means triangles. Primitives of other kinds, such as lines or strips,
            // are passed over without an error.
            const double mode = number_or(find_member(prim, "mode"), 4);
            if (std::trunc(mode) != 4) continue;
            auto mesh = read_vertices(doc, prim, sj, totals);
            if (!mesh) return R::err(std::move(mesh.error()));
            // All primitives of one mesh get its name, so names in the result need not be unique.
            if (const json::Value* name = find_member(mesh_json, "name"); name && name->is_string())
                mesh.value().name = name->as_string();
            auto indices = read_triangles(doc, prim, mesh.value().positions.size(), totals);
            if (!indices) return R::err(std::move(indices.error()));
            // Has to happen before the mesh is moved into with_material.
            mesh.value().indices = std::move(indices.value());
            auto done = with_material(std::move(mesh.value()), prim, materials, textures);
            if (!done) return R::err(std::move(done.error()));
            out.push_back(std::move(done.value()));
        }
    }
    return out;
}

// Steps 16 to 18: scales the model to the target height, turns it to face the same way as
// the built-in rig (left arm at smaller x) and places it on y = 0 about the y axis.
Result<SkinnedModel> fit_to_height(SkinnedModel model, float target_height) {
    Vec3 lo, hi;
    bind_pose_bounds(model, lo, hi);
    const float h = hi.y - lo.y;
    // The comparisons are negated so that NaN fails them too. This also keeps the division below
    // away from zero.
    if (!(h > 1e-6f) || !std::isfinite(h) || !(target_height > 0))
        return Fail::err("model has no height");

    animation::Skeleton& skeleton = *model.skeleton;
    // A model 2 units high with a target of 5 gets a factor of 2.5.
    const float s = target_height / h;
    Mat4 correction = Mat4::scale(Vec3(s, s, s));
    const std::int32_t left = skeleton.find_joint_like("Left Arm");
    const std::int32_t right = skeleton.find_joint_like("Right Arm");
    // A model without both arms is not turned. Element 12 is the x of the joint's position in
    // model space: with the left arm at 1 and the right at -1, a half turn about Y swaps the
    // sides.
    if (left >= 0 && right >= 0 &&
        skeleton.global_bind()[left][12] > skeleton.global_bind()[right][12])
        correction = correction * Mat4::rotation(Quat::from_axis_angle(Vec3(0, 1, 0), 3.1415927f));
    // Multiplied from the left, the correction acts after all other transforms. Only the root
    // changes; vertices, joints and inverse bind matrices stay as they were read.
    skeleton.root = correction * skeleton.root;
    if (!skeleton.rebuild()) return Fail::err("invalid skeleton after scaling");

    // Measured again because the scale and the turn moved the box. A box from (-1, 0.5, -2) to (3,
    // 5.5, 0) gives height 5 and offset (-1, -0.5, 1).
    bind_pose_bounds(model, lo, hi);
    model.height = hi.y - lo.y;
    model.offset = Vec3(-(lo.x + hi.x) / 2, -lo.y, -(lo.z + hi.z) / 2);
    return model;
}

} // namespace

// The stages run in this order because each needs the results before it, and the skeleton must be
// in place before fit_to_height measures the model. The document points into data, so the buffer
// has to stay alive throughout the call.
Result<SkinnedModel> load_glb(const std::uint8_t* data, std::size_t size, float target_height) {
    auto doc = read_container(data, size);
    if (!doc) return Fail::err(std::move(doc.error()));
    auto nodes = read_node_tree(doc.value().root);
    if (!nodes) return Fail::err(std::move(nodes.error()));
    auto skin = read_skin(doc.value(), nodes.value());
    if (!skin) return Fail::err(std::move(skin.error()));
    auto skeleton = build_skeleton(nodes.value(), skin.value());
    if (!skeleton) return Fail::err(std::move(skeleton.error()));
    SkinnedModel model;
    model.skeleton = skeleton.value();
    auto meshes = read_meshes(doc.value(), skin.value());
    if (!meshes) return Fail::err(std::move(meshes.error()));
    model.meshes = std::move(meshes.value());
    // Files whose primitives were all passed over end here, before there is an empty model to
    // measure.
    if (model.meshes.empty()) return Fail::err("glb has no triangle meshes");
    return fit_to_height(std::move(model), target_height);
}

// Reads the whole file into memory and hands it to load_glb. An empty file reads without error and
// is then refused there as too short.
Result<SkinnedModel> load_glb_file(const std::string& path, float target_height) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Fail::err("cannot open " + path);
    // The size is checked before anything is read: a huge file is refused,
    // not loaded whole.
    std::vector<std::uint8_t> bytes;
    // Seeking to the end gives the size; the second seek goes back to the start for reading. Any
    // failure clears ok, and the file is still closed on the way out.
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long end = ok ? std::ftell(f) : -1;
    ok = ok && end >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok && static_cast<unsigned long>(end) <= max_file_size) {
        bytes.resize(static_cast<std::size_t>(end));
        ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    // Tested before the size, because an end of -1 would turn into a huge unsigned number and give
    // the wrong message. builtin_r6_rig looks for the words "cannot open", so a change here must
    // be made there too.
    if (!ok) return Fail::err("cannot open " + path);
    if (static_cast<unsigned long>(end) > max_file_size) return Fail::err("not a glb file");
    return load_glb(bytes.data(), bytes.size(), target_height);
}

namespace {

// The folder of the running program, or an empty string when it can't be found, in which case the
// caller leaves that place out of its search.
std::string program_folder() {
#if !defined(_WIN32) && __has_include(<unistd.h>)
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink adds no terminating zero, so the string is built from the returned length.
    std::string path(buf, static_cast<std::size_t>(n));
    std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return {};
    return path.substr(0, cut);
#else
    return {};
#endif
}

} // namespace

// Loads the rig on the first call and returns the same shared object from then on, so a change
// made by one caller is seen by all. The lock is held during loading, so other threads wait for
// the first attempt to finish.
std::shared_ptr<SkinnedModel> builtin_r6_rig(std::string* error) {
    static std::mutex mutex;
    static bool tried = false;
    static std::shared_ptr<SkinnedModel> model;
    static std::string last_error;
    std::lock_guard<std::mutex> lock(mutex);
    if (!tried) {
        // Set before the attempt, so a failure is remembered as well and later calls don't go back
        // to the disk.
        tried = true;
        std::vector<std::string> roots;
        // The folder beside the program comes first, then the development assets, then "assets"
        // under the current directory. The first file that loads wins.
        if (std::string exe = program_folder(); !exe.empty()) roots.push_back(exe + "/assets");
        roots.push_back(TESSALINE_DEV_ASSETS);
        roots.push_back("assets");
        // Stands when none of the files could be opened.
        last_error = "r6_rig.glb not found";
        for (const std::string& r : roots) {
            auto loaded = load_glb_file(r + "/builtin/avatars/r6/r6_rig.glb", 5.0f);
            if (loaded) {
                model = std::make_shared<SkinnedModel>(std::move(loaded.value()));
                last_error.clear();
                break;
            }
            // Tests whether the text starts with "cannot open". A file that was read but refused
            // says more than a missing one, so its message is kept, the last such one if there are
            // several.
            if (loaded.error().rfind("cannot open", 0) != 0) last_error = loaded.error();
        }
    }
    // Written only on failure; after a success the caller's string is left untouched.
    if (!model && error) *error = last_error;
    return model;
}

} // namespace tessaline::assets
