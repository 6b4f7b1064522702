#include "tessaline/assets/glb.h"

#include "tessaline/assets/gltf.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#if !defined(_WIN32) && __has_include(<unistd.h>)
#include <unistd.h>
#endif

namespace tessaline::assets {

namespace {

constexpr std::size_t max_file_size = 0x4000000;
constexpr std::size_t max_nodes = 4096;
constexpr std::uint64_t max_vertices = 0x100000;
constexpr std::uint64_t accessor_index_limit = 0x100000;
// Indices of all primitives together: primitives may share one large index
// accessor, which the vertex bound does not see.
constexpr std::uint64_t max_indices = 0x400000;

std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

struct GltfNode {
    std::string name;
    std::vector<std::uint64_t> children;
    std::int32_t parent = -1;
    bool has_matrix = false;
    Mat4 matrix;
    Vec3 translation;
    Vec3 scale{1, 1, 1};
    Quat rotation;

    Mat4 local_matrix() const {
        if (has_matrix) return matrix;
        return Mat4::translation(translation) * Mat4::rotation(rotation) * Mat4::scale(scale);
    }
};

using Fail = Result<SkinnedModel>;

// Reads a member that must be a valid accessor of the given shape; "missing"
// is the text when the member is no valid index at all.
bool read_attribute(const GltfDocument& doc, const json::Value* index, int components,
                    std::uint64_t count, bool check_count, const char* missing, AccessorData& out,
                    std::string& error) {
    std::uint64_t a = 0;
    if (!read_index(index, accessor_index_limit, a)) {
        error = missing;
        return false;
    }
    if (!doc.read_accessor(a, out, error)) return false;
    if (out.components != components || (check_count && out.count != count)) {
        error = missing;
        return false;
    }
    return true;
}

} // namespace

Result<SkinnedModel> load_glb(const std::uint8_t* data, std::size_t size, float target_height) {
    // 1. Container.
    if (!data || size < 20 || size > max_file_size) return Fail::err("not a glb file");
    if (std::memcmp(data, "glTF", 4) != 0 || read_u32(data + 4) != 2)
        return Fail::err("not a glTF 2.0 binary");
    if (size < read_u32(data + 8)) return Fail::err("truncated glb");

    // 2. Chunks. Offsets are 64-bit so a padded length can't wrap.
    const std::uint8_t* json_text = nullptr;
    std::size_t json_size = 0;
    GltfDocument doc;
    bool have_bin = false;
    std::uint64_t offset = 12;
    while (size - offset >= 8) {
        const std::uint64_t length = read_u32(data + offset);
        const std::uint32_t type = read_u32(data + offset + 4);
        if (length > size - offset - 8) return Fail::err("truncated glb chunk");
        const std::uint8_t* payload = data + offset + 8;
        if (type == 0x4E4F534A && !json_text) {
            json_text = payload;
            json_size = length;
        } else if (type == 0x004E4942 && !have_bin) {
            doc.bin = payload;
            doc.bin_size = length;
            have_bin = true;
        }
        offset += 8 + ((length + 3) & ~std::uint64_t(3));
        if (offset >= size) break;
    }
    if (!json_text) return Fail::err("glb has no JSON chunk");

    // 3. JSON.
    auto parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(json_text), json_size));
    if (!parsed) return Fail::err("glb JSON: " + parsed.error());
    doc.root = std::move(parsed.value());
    if (!have_bin) return Fail::err("glb has no binary chunk");
    const json::Value& root = doc.root;

    // 4. Nodes.
    const json::Value* nodes_json = find_member(root, "nodes");
    if (!nodes_json || !nodes_json->is_array() || nodes_json->items().empty() ||
        nodes_json->items().size() > max_nodes)
        return Fail::err("glb has no nodes");
    const std::size_t node_count = nodes_json->items().size();
    std::vector<GltfNode> nodes(node_count);
    for (std::size_t i = 0; i < node_count; ++i) {
        const json::Value& nj = nodes_json->items()[i];
        GltfNode& node = nodes[i];
        if (const json::Value* name = find_member(nj, "name"); name && name->is_string())
            node.name = name->as_string();
        if (const json::Value* children = find_member(nj, "children");
            children && children->is_array()) {
            for (const json::Value& c : children->items()) {
                std::uint64_t k = 0;
                if (!read_index(&c, node_count, k)) return Fail::err("bad child index");
                node.children.push_back(k);
            }
        }
        if (const json::Value* matrix = find_member(nj, "matrix")) {
            node.has_matrix = true;
            if (!read_floats(matrix, 16, node.matrix.m)) return Fail::err("bad node matrix");
        }
        float t[3] = {0, 0, 0}, s[3] = {1, 1, 1}, r[4] = {0, 0, 0, 1};
        if (!read_floats(find_member(nj, "translation"), 3, t) ||
            !read_floats(find_member(nj, "scale"), 3, s) ||
            !read_floats(find_member(nj, "rotation"), 4, r))
            return Fail::err("bad node transform");
        node.translation = {t[0], t[1], t[2]};
        node.scale = {s[0], s[1], s[2]};
        node.rotation = Quat(r[0], r[1], r[2], r[3]).normalized();
    }

    // 5. Parents. 6. Cycles.
    for (std::size_t j = 0; j < node_count; ++j) {
        for (std::uint64_t k : nodes[j].children) {
            if (nodes[k].parent != -1 || k == j) return Fail::err("node hierarchy is not a tree");
            nodes[k].parent = static_cast<std::int32_t>(j);
        }
    }
    for (std::size_t k = 0; k < node_count; ++k) {
        std::size_t visited = 0;
        for (std::int32_t p = static_cast<std::int32_t>(k); p != -1; p = nodes[p].parent)
            if (++visited > node_count) return Fail::err("node hierarchy has a cycle");
    }

    // 7. Skin.
    const json::Value* skins = find_member(root, "skins");
    if (!skins || !skins->is_array() || skins->items().empty())
        return Fail::err("glb has no skin (not a rigged model)");
    const json::Value& skin = skins->items()[0];
    const json::Value* joints_json = find_member(skin, "joints");
    if (!joints_json || !joints_json->is_array() || joints_json->items().empty() ||
        joints_json->items().size() > animation::Skeleton::max_joints) {
        if (joints_json && joints_json->is_array() && !joints_json->items().empty())
            return Fail::err("skin has " + std::to_string(joints_json->items().size()) +
                             " joints, more than the limit of " +
                             std::to_string(animation::Skeleton::max_joints));
        return Fail::err("skin has no joints");
    }
    std::vector<std::size_t> J;
    std::vector<std::int32_t> node_to_joint(node_count, -1);
    for (const json::Value& entry : joints_json->items()) {
        std::uint64_t n = 0;
        if (!read_index(&entry, node_count, n)) return Fail::err("bad joint node");
        if (node_to_joint[n] != -1) return Fail::err("duplicate joint");
        node_to_joint[n] = static_cast<std::int32_t>(J.size());
        J.push_back(n);
    }
    const std::size_t joint_count = J.size();

    // 8. Inverse bind matrices.
    std::string error;
    AccessorData ibm;
    {
        std::uint64_t a = 0;
        if (!read_index(find_member(skin, "inverseBindMatrices"), accessor_index_limit, a))
            return Fail::err("skin has no inverse bind matrices");
        if (!doc.read_accessor(a, ibm, error)) return Fail::err(error);
        if (ibm.components != 16 || ibm.count != joint_count)
            return Fail::err("inverse bind matrix count mismatch");
    }

    // 9. Joint order, parents first.
    auto parent_joint = [&](std::size_t j) {
        std::int32_t p = nodes[J[j]].parent;
        return p < 0 ? -1 : node_to_joint[p];
    };
    std::vector<std::int32_t> new_index(joint_count, -1);
    std::vector<std::size_t> order;
    std::vector<bool> visited(joint_count, false);
    while (order.size() < joint_count) {
        std::size_t before = order.size();
        for (std::size_t j = 0; j < joint_count; ++j) {
            if (visited[j]) continue;
            std::int32_t pj = parent_joint(j);
            if (pj == -1 || visited[pj]) {
                visited[j] = true;
                new_index[j] = static_cast<std::int32_t>(order.size());
                order.push_back(j);
            }
        }
        if (order.size() == before) return Fail::err("joint hierarchy is inconsistent");
    }

    // 10. Roots share one parent node. 11. Their ancestors form the root transform.
    std::int32_t first_root = -1;
    for (std::size_t j = 0; j < joint_count; ++j) {
        if (parent_joint(j) != -1) continue;
        if (first_root == -1)
            first_root = static_cast<std::int32_t>(j);
        else if (nodes[J[j]].parent != nodes[J[first_root]].parent)
            return Fail::err("skeleton has several roots with different parents");
    }
    std::vector<std::int32_t> ancestors;
    for (std::int32_t p = nodes[J[first_root]].parent; p != -1; p = nodes[p].parent)
        ancestors.push_back(p);
    Mat4 root_transform;
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
        root_transform = root_transform * nodes[*it].local_matrix();

    // 12. Joints.
    auto skeleton = std::make_shared<animation::Skeleton>();
    for (std::size_t j : order) {
        const GltfNode& node = nodes[J[j]];
        if (node.has_matrix)
            return Fail::err("joints must use translation/rotation/scale, not a matrix");
        animation::Joint joint;
        joint.name = node.name;
        std::int32_t pj = parent_joint(j);
        joint.parent = pj == -1 ? -1 : new_index[pj];
        joint.translation = node.translation;
        joint.rotation = node.rotation;
        joint.scale = node.scale;
        std::memcpy(joint.inverse_bind.m, &ibm.values[16 * j], sizeof joint.inverse_bind.m);
        skeleton->joints.push_back(std::move(joint));
    }
    skeleton->root = root_transform;
    if (!skeleton->rebuild()) return Fail::err("invalid skeleton");

    // 13. Model.
    SkinnedModel model;
    model.skeleton = skeleton;
    const json::Value* materials = find_member(root, "materials");
    GltfTextureCache textures(doc);

    // 14. Meshes.
    const json::Value* meshes = find_member(root, "meshes");
    if (!meshes || !meshes->is_array() || meshes->items().empty())
        return Fail::err("glb has no meshes");
    std::uint64_t total_vertices = 0;
    std::uint64_t total_indices = 0;
    for (const json::Value& mesh_json : meshes->items()) {
        const json::Value* primitives = find_member(mesh_json, "primitives");
        if (!primitives || !primitives->is_array()) continue;
        for (const json::Value& prim : primitives->items()) {
            const double mode = number_or(find_member(prim, "mode"), 4);
            if (std::trunc(mode) != 4) continue;
            SkinnedMesh mesh;
            if (const json::Value* name = find_member(mesh_json, "name"); name && name->is_string())
                mesh.name = name->as_string();
            const json::Value* attrs = find_member(prim, "attributes");
            const json::Value* none = nullptr;
            auto attr = [&](const char* key) { return attrs ? find_member(*attrs, key) : none; };

            AccessorData pos, nor, uv, jnt, wgt;
            if (!read_attribute(doc, attr("POSITION"), 3, 0, false, "mesh without positions", pos,
                                error))
                return Fail::err(error);
            const std::uint64_t n = pos.count;
            std::uint64_t unused = 0;
            const bool has_normals = read_index(attr("NORMAL"), accessor_index_limit, unused);
            if (has_normals &&
                !read_attribute(doc, attr("NORMAL"), 3, n, true, "bad normals", nor, error))
                return Fail::err(error);
            const bool has_uvs = read_index(attr("TEXCOORD_0"), accessor_index_limit, unused);
            if (has_uvs &&
                !read_attribute(doc, attr("TEXCOORD_0"), 2, n, true, "bad texcoords", uv, error))
                return Fail::err(error);
            if (!read_attribute(doc, attr("JOINTS_0"), 4, n, true,
                                "mesh is not skinned (JOINTS_0 missing)", jnt, error))
                return Fail::err(error);
            if (!read_attribute(doc, attr("WEIGHTS_0"), 4, n, true,
                                "mesh is not skinned (WEIGHTS_0 missing)", wgt, error))
                return Fail::err(error);
            total_vertices += n;
            if (total_vertices > max_vertices) return Fail::err("model has too many vertices");

            mesh.positions.reserve(n);
            mesh.normals.reserve(n);
            mesh.uvs.reserve(n);
            mesh.joints.reserve(n);
            mesh.weights.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                mesh.positions.emplace_back(pos.values[3 * i], pos.values[3 * i + 1],
                                            pos.values[3 * i + 2]);
                mesh.normals.push_back(has_normals ? Vec3(nor.values[3 * i], nor.values[3 * i + 1],
                                                          nor.values[3 * i + 2])
                                                         .normalized()
                                                   : Vec3(0, 1, 0));
                mesh.uvs.emplace_back(has_uvs ? uv.values[2 * i] : 0.0f,
                                      has_uvs ? uv.values[2 * i + 1] : 0.0f);
                std::array<std::uint16_t, 4> js{};
                std::array<float, 4> ws{};
                float sum = 0;
                for (int k = 0; k < 4; ++k) {
                    const float jv = jnt.values[4 * i + k];
                    ws[k] = std::max(0.0f, wgt.values[4 * i + k]);
                    // Range-checked before the conversion; NaN fails too.
                    if (!(jv >= 0) || !(jv < static_cast<float>(joint_count)))
                        return Fail::err("joint index out of range");
                    js[k] = static_cast<std::uint16_t>(new_index[static_cast<std::size_t>(jv)]);
                    sum += ws[k];
                }
                if (sum > 1e-6f) {
                    for (float& w : ws) w /= sum;
                } else {
                    ws = {1, 0, 0, 0};
                }
                mesh.joints.push_back(js);
                mesh.weights.push_back(ws);
            }

            std::uint64_t ia = 0;
            if (read_index(find_member(prim, "indices"), accessor_index_limit, ia)) {
                if (!doc.read_indices(ia, mesh.indices, error)) return Fail::err(error);
            } else {
                mesh.indices.resize(n);
                for (std::uint64_t i = 0; i < n; ++i)
                    mesh.indices[i] = static_cast<std::uint32_t>(i);
            }
            total_indices += mesh.indices.size();
            if (total_indices > max_indices) return Fail::err("model has too many indices");
            if (mesh.indices.size() % 3 != 0)
                return Fail::err("index count is not a multiple of 3");
            for (std::uint32_t idx : mesh.indices)
                if (idx >= n) return Fail::err("index out of range");

            std::uint64_t mi = 0;
            if (materials && materials->is_array() &&
                read_index(find_member(prim, "material"), materials->items().size(), mi)) {
                float factor[4] = {1, 1, 1, 1};
                if (const json::Value* pbr =
                        find_member(materials->items()[mi], "pbrMetallicRoughness")) {
                    if (!read_floats(find_member(*pbr, "baseColorFactor"), 4, factor))
                        return Fail::err("bad material colour");
                    mesh.texture = textures.image_for(find_member(*pbr, "baseColorTexture"));
                    mesh.texture = textures.decal_for(mesh.texture, mesh);
                    if (!textures.error().empty()) return Fail::err(textures.error());
                }
                mesh.colour = {linear_to_gamma(factor[0]), linear_to_gamma(factor[1]),
                               linear_to_gamma(factor[2])};
            }
            model.meshes.push_back(std::move(mesh));
        }
    }
    if (model.meshes.empty()) return Fail::err("glb has no triangle meshes");

    // 16. Height.
    Vec3 lo, hi;
    bind_pose_bounds(model, lo, hi);
    const float h = hi.y - lo.y;
    if (!(h > 1e-6f) || !std::isfinite(h) || !(target_height > 0))
        return Fail::err("model has no height");

    // 17. Orientation and scale.
    const float s = target_height / h;
    Mat4 correction = Mat4::scale(Vec3(s, s, s));
    const std::int32_t left = skeleton->find_joint_like("Left Arm");
    const std::int32_t right = skeleton->find_joint_like("Right Arm");
    if (left >= 0 && right >= 0 &&
        skeleton->global_bind()[left][12] > skeleton->global_bind()[right][12])
        correction = correction * Mat4::rotation(Quat::from_axis_angle(Vec3(0, 1, 0), 3.1415927f));
    skeleton->root = correction * skeleton->root;
    if (!skeleton->rebuild()) return Fail::err("invalid skeleton after scaling");

    // 18. Placement.
    bind_pose_bounds(model, lo, hi);
    model.height = hi.y - lo.y;
    model.offset = Vec3(-(lo.x + hi.x) / 2, -lo.y, -(lo.z + hi.z) / 2);
    return model;
}

Result<SkinnedModel> load_glb_file(const std::string& path, float target_height) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Fail::err("cannot open " + path);
    // The size is checked before anything is read: a huge file is refused,
    // not loaded whole.
    std::vector<std::uint8_t> bytes;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long end = ok ? std::ftell(f) : -1;
    ok = ok && end >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok && static_cast<unsigned long>(end) <= max_file_size) {
        bytes.resize(static_cast<std::size_t>(end));
        ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    if (!ok) return Fail::err("cannot open " + path);
    if (static_cast<unsigned long>(end) > max_file_size) return Fail::err("not a glb file");
    return load_glb(bytes.data(), bytes.size(), target_height);
}

namespace {

std::string program_folder() {
#if !defined(_WIN32) && __has_include(<unistd.h>)
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return {};
    return path.substr(0, cut);
#else
    return {};
#endif
}

} // namespace

std::shared_ptr<SkinnedModel> builtin_r6_rig(std::string* error) {
    static std::mutex mutex;
    static bool tried = false;
    static std::shared_ptr<SkinnedModel> model;
    static std::string last_error;
    std::lock_guard<std::mutex> lock(mutex);
    if (!tried) {
        tried = true;
        std::vector<std::string> roots;
        if (std::string exe = program_folder(); !exe.empty()) roots.push_back(exe + "/assets");
        roots.push_back(TESSALINE_DEV_ASSETS);
        roots.push_back("assets");
        last_error = "r6_rig.glb not found";
        for (const std::string& r : roots) {
            auto loaded = load_glb_file(r + "/builtin/avatars/r6/r6_rig.glb", 5.0f);
            if (loaded) {
                model = std::make_shared<SkinnedModel>(std::move(loaded.value()));
                last_error.clear();
                break;
            }
            if (loaded.error().rfind("cannot open", 0) != 0) last_error = loaded.error();
        }
    }
    if (!model && error) *error = last_error;
    return model;
}

} // namespace tessaline::assets
