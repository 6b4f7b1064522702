#include "glb_builder.h"

#include "tessaline/render/png_writer.h"

#include <cstring>

namespace tessaline::assets::tools {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

json::Value num(double v) {
    return json::Value(v);
}
json::Value str(const char* s) {
    return json::Value(std::string(s));
}

json::Value numbers(std::initializer_list<double> values) {
    json::Value a = json::Value::array();
    for (double v : values) a.push_back(json::Value(v));
    return a;
}

} // namespace

std::uint64_t GlbBuilder::append(const char* key, json::Value v) {
    if (!doc.find(key)) doc.set(key, json::Value::array());
    // Values are immutable through find(); rebuild the array with the new item.
    json::Value arr = *doc.find(key);
    arr.push_back(std::move(v));
    std::uint64_t index = arr.items().size() - 1;
    doc.set(key, std::move(arr));
    return index;
}

json::Value& GlbBuilder::element(const char* array, std::uint64_t index) {
    return const_cast<json::Value&>(doc.find(array)->items()[index]);
}

std::uint64_t GlbBuilder::add_view(const void* data, std::size_t size, int stride) {
    while (bin.size() % 4) bin.push_back(0);
    json::Value view = json::Value::object();
    view.set("buffer", num(0));
    view.set("byteOffset", num(static_cast<double>(bin.size())));
    view.set("byteLength", num(static_cast<double>(size)));
    if (stride) view.set("byteStride", num(stride));
    const auto* p = static_cast<const std::uint8_t*>(data);
    bin.insert(bin.end(), p, p + size);
    return append("bufferViews", std::move(view));
}

std::uint64_t GlbBuilder::add_accessor(std::uint64_t view, int component_type, std::uint64_t count,
                                       const char* type, bool normalized) {
    json::Value acc = json::Value::object();
    acc.set("bufferView", num(static_cast<double>(view)));
    acc.set("componentType", num(component_type));
    acc.set("count", num(static_cast<double>(count)));
    acc.set("type", str(type));
    if (normalized) acc.set("normalized", json::Value(true));
    return append("accessors", std::move(acc));
}

namespace {
std::uint64_t components_of(const char* type) {
    std::string t = type;
    return t == "SCALAR" ? 1 : t == "VEC2" ? 2 : t == "VEC3" ? 3 : t == "VEC4" ? 4 : 16;
}
} // namespace

std::uint64_t GlbBuilder::add_floats(const std::vector<float>& values, const char* type) {
    std::uint64_t view = add_view(values.data(), values.size() * 4);
    return add_accessor(view, 5126, values.size() / components_of(type), type);
}

std::uint64_t GlbBuilder::add_u8(const std::vector<std::uint8_t>& values, const char* type) {
    std::uint64_t view = add_view(values.data(), values.size());
    return add_accessor(view, 5121, values.size() / components_of(type), type);
}

std::uint64_t GlbBuilder::add_u16(const std::vector<std::uint16_t>& values, const char* type) {
    std::uint64_t view = add_view(values.data(), values.size() * 2);
    return add_accessor(view, 5123, values.size() / components_of(type), type);
}

std::vector<std::uint8_t> glb_container(const std::string* json_text,
                                        const std::vector<std::uint8_t>* bin) {
    std::vector<std::uint8_t> out = {'g', 'l', 'T', 'F'};
    put_u32(out, 2);
    put_u32(out, 0); // total length, patched below
    if (json_text) {
        std::string padded = *json_text;
        while (padded.size() % 4) padded += ' ';
        put_u32(out, static_cast<std::uint32_t>(padded.size()));
        put_u32(out, 0x4E4F534A);
        out.insert(out.end(), padded.begin(), padded.end());
    }
    if (bin) {
        std::vector<std::uint8_t> padded = *bin;
        while (padded.size() % 4) padded.push_back(0);
        put_u32(out, static_cast<std::uint32_t>(padded.size()));
        put_u32(out, 0x004E4942);
        out.insert(out.end(), padded.begin(), padded.end());
    }
    const auto total = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data() + 8, &total, 4);
    return out;
}

std::vector<std::uint8_t> GlbBuilder::build() const {
    json::Value d = doc;
    json::Value buffer = json::Value::object();
    buffer.set("byteLength", num(static_cast<double>(bin.size())));
    json::Value buffers = json::Value::array();
    buffers.push_back(std::move(buffer));
    d.set("buffers", std::move(buffers));
    d.set("asset", [] {
        json::Value a = json::Value::object();
        a.set("version", str("2.0"));
        return a;
    }());
    std::string text = d.dump();
    return glb_container(&text, &bin);
}

namespace {

struct BoxSpec {
    const char* name;
    float cx, cy, cz; // centre in model space
    float sx, sy, sz; // size
    int parent;       // index into the box list, -1 for the root
};

// One box of 24 vertices (flat normals) and 36 indices, rigid on one joint.
void add_box_mesh(GlbBuilder& b, const BoxSpec& box, std::uint8_t joint, bool textured) {
    std::vector<float> pos, nor, uv;
    std::vector<std::uint16_t> idx;
    const float hx = box.sx / 2, hy = box.sy / 2, hz = box.sz / 2;
    // For each face: normal and the two in-plane axes.
    const float faces[6][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1},  {-1, 0, 0, 0, 1, 0, 0, 0, -1},
                               {0, 1, 0, 1, 0, 0, 0, 0, -1}, {0, -1, 0, 1, 0, 0, 0, 0, 1},
                               {0, 0, 1, 1, 0, 0, 0, 1, 0},  {0, 0, -1, -1, 0, 0, 0, 1, 0}};
    for (const auto& f : faces) {
        const auto base = static_cast<std::uint16_t>(pos.size() / 3);
        for (int c = 0; c < 4; ++c) {
            const float su = (c == 1 || c == 2) ? 1.0f : -1.0f;
            const float sv = (c >= 2) ? 1.0f : -1.0f;
            const float px = f[0] + f[3] * su + f[6] * sv;
            const float py = f[1] + f[4] * su + f[7] * sv;
            const float pz = f[2] + f[5] * su + f[8] * sv;
            pos.insert(pos.end(), {box.cx + px * hx, box.cy + py * hy, box.cz + pz * hz});
            nor.insert(nor.end(), {f[0], f[1], f[2]});
            uv.insert(uv.end(), {(su + 1) / 2, (1 - sv) / 2});
        }
        idx.insert(idx.end(),
                   {base, static_cast<std::uint16_t>(base + 1),
                    static_cast<std::uint16_t>(base + 2), base,
                    static_cast<std::uint16_t>(base + 2), static_cast<std::uint16_t>(base + 3)});
    }
    const std::size_t n = pos.size() / 3;
    std::vector<std::uint8_t> joints(4 * n, 0);
    std::vector<float> weights(4 * n, 0);
    for (std::size_t i = 0; i < n; ++i) joints[4 * i] = joint, weights[4 * i] = 1;

    json::Value attrs = json::Value::object();
    attrs.set("POSITION", num(static_cast<double>(b.add_floats(pos, "VEC3"))));
    attrs.set("NORMAL", num(static_cast<double>(b.add_floats(nor, "VEC3"))));
    attrs.set("TEXCOORD_0", num(static_cast<double>(b.add_floats(uv, "VEC2"))));
    attrs.set("JOINTS_0", num(static_cast<double>(b.add_u8(joints, "VEC4"))));
    attrs.set("WEIGHTS_0", num(static_cast<double>(b.add_floats(weights, "VEC4"))));
    json::Value prim = json::Value::object();
    prim.set("attributes", std::move(attrs));
    prim.set("indices", num(static_cast<double>(b.add_u16(idx, "SCALAR"))));
    prim.set("material", num(textured ? 1 : 0));
    json::Value prims = json::Value::array();
    prims.push_back(std::move(prim));
    json::Value mesh = json::Value::object();
    mesh.set("name", str(box.name));
    mesh.set("primitives", std::move(prims));
    b.append("meshes", std::move(mesh));
}

std::vector<std::uint8_t> face_png() {
    // Opaque: a light key colour with two dark eyes, which the loader turns into a decal.
    render::RenderImage img;
    img.resize(8, 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const bool eye = y == 2 && (x == 2 || x == 5);
            std::uint8_t* p = &img.rgba[4 * (y * 8 + x)];
            p[0] = p[1] = p[2] = eye ? 20 : 235;
            p[3] = 255;
        }
    }
    return render::encode_png(img);
}

} // namespace

GlbBuilder make_humanoid(const HumanoidOptions& options) {
    const float arm_x = options.left_arm_at_positive_x ? 1.5f : -1.5f;
    // Listed children first on purpose: the loader must order parents first.
    const BoxSpec boxes[] = {
        {"Head", 0, 4.5f, 0, 1, 1, 1, 2},      {"Left Arm", arm_x, 3, 0, 1, 2, 1, 2},
        {"Torso", 0, 3, 0, 2, 2, 1, -1},       {"Right Arm", -arm_x, 3, 0, 1, 2, 1, 2},
        {"Left Leg", -0.5f, 1, 0, 1, 2, 1, 2}, {"Right Leg", 0.5f, 1, 0, 1, 2, 1, 2},
    };
    GlbBuilder b;
    // Node 0 is the non-joint armature; box k is node k + 1. It sits one stud
    // up, which the boxes' bind positions undo.
    json::Value armature = json::Value::object();
    armature.set("name", str("Armature"));
    armature.set("translation", numbers({0, 1, 0}));
    json::Value kids = json::Value::array();
    kids.push_back(num(3)); // Torso
    armature.set("children", std::move(kids));
    b.append("nodes", std::move(armature));
    std::vector<float> inverse_binds;
    for (const BoxSpec& box : boxes) {
        json::Value node = json::Value::object();
        node.set("name", str(box.name));
        const BoxSpec* parent = box.parent >= 0 ? &boxes[box.parent] : nullptr;
        // Joint origin at the box centre, relative to the parent joint (or the armature).
        const float px = parent ? parent->cx : 0, py = parent ? parent->cy : 1,
                    pz = parent ? parent->cz : 0;
        node.set("translation", numbers({box.cx - px, box.cy - py, box.cz - pz}));
        if (box.parent < 0) {
            json::Value c = json::Value::array();
            for (int k = 0; k < 6; ++k)
                if (boxes[k].parent == 2) c.push_back(num(k + 1));
            node.set("children", std::move(c));
        }
        b.append("nodes", std::move(node));
        // Model-space bind of the joint is a pure translation to the box centre.
        const float ib[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -box.cx, -box.cy, -box.cz, 1};
        inverse_binds.insert(inverse_binds.end(), ib, ib + 16);
    }
    json::Value skin = json::Value::object();
    json::Value joints = json::Value::array();
    for (int k = 0; k < 6; ++k) joints.push_back(num(k + 1));
    skin.set("joints", std::move(joints));
    skin.set("inverseBindMatrices", num(static_cast<double>(b.add_floats(inverse_binds, "MAT4"))));
    b.append("skins", std::move(skin));

    json::Value plain = json::Value::object();
    json::Value pbr = json::Value::object();
    pbr.set("baseColorFactor", numbers({0.8, 0.6, 0.4, 1}));
    plain.set("pbrMetallicRoughness", pbr);
    b.append("materials", plain);
    json::Value face = json::Value::object();
    json::Value face_pbr = json::Value::object();
    if (options.textured_head) {
        std::vector<std::uint8_t> png = face_png();
        json::Value image = json::Value::object();
        image.set("bufferView", num(static_cast<double>(b.add_view(png.data(), png.size()))));
        image.set("mimeType", str("image/png"));
        b.append("images", std::move(image));
        json::Value texture = json::Value::object();
        texture.set("source", num(0));
        b.append("textures", std::move(texture));
        json::Value info = json::Value::object();
        info.set("index", num(0));
        face_pbr.set("baseColorTexture", std::move(info));
    }
    face.set("pbrMetallicRoughness", std::move(face_pbr));
    b.append("materials", std::move(face));

    for (int k = 0; k < 6; ++k)
        add_box_mesh(b, boxes[k], static_cast<std::uint8_t>(k), k == 0 && options.textured_head);
    return b;
}

} // namespace tessaline::assets::tools
