#include "shaders_gl.h"

namespace tessaline::render {

// Matrices arrive as Mat4 stores them, column by column; std140 blocks give the same byte
// layout as the renderer's constant structs. Frame-buffer rows run from the top and depth
// from 0 to 1 (clip control, or clip_out's remap where that is missing).
const char* const gl_shader_source = R"GLSL(
layout(std140) uniform Frame {
    mat4 vp;
    vec4 eye;
    vec4 sun_dir;
    vec4 sun_col;
    vec4 ambient;
    vec4 sky_top;
    vec4 sky_hor;
    mat4 light_vp;
    vec4 params;
    vec4 cam_r;
    vec4 cam_u;
    vec4 cam_f;
};
layout(std140) uniform MeshParams { vec4 mesh_params; };
layout(std140) uniform SkinParams {
    vec4 sk_rot0;
    vec4 sk_rot1;
    vec4 sk_rot2;
    vec4 sk_origin;
    vec4 sk_offset;
    vec4 sk_role[6];
    mat4 sk_joint[64];
};
layout(std140) uniform Backdrop {
    vec4 bd_a;
    vec4 bd_res;
    vec4 bd_rip[6];
    vec4 bd_panel;
    vec4 bd_fx;
};

uniform sampler2D ui_tex;
uniform sampler2D mesh_tex;
uniform sampler2DShadow shadow_map;

float sat(float x) { return clamp(x, 0.0, 1.0); }
vec3 sat3(vec3 x) { return clamp(x, 0.0, 1.0); }
vec3 to_linear(vec3 c) { return pow(sat3(c), vec3(2.2)); }
vec3 encode(vec3 c) { return pow(sat3(c), vec3(1.0 / 2.2)); }
// Defined for reversed edges too (then it falls from 1 to 0), unlike the built-in.
float sstep(float e0, float e1, float x) {
    float s = sat((x - e0) / (e1 - e0));
    return s * s * (3.0 - 2.0 * s);
}

vec4 clip_out(vec4 p) {
#ifdef CLIP_REMAP
    return vec4(p.x, -p.y, 2.0 * p.z - p.w, p.w);
#else
    return p;
#endif
}

vec3 hemi_ambient(vec3 n) { return ambient.xyz * mix(0.62, 1.15, 0.5 * n.y + 0.5); }

vec3 apply_fog(vec3 lit, vec3 p) {
    float d = length(p - eye.xyz);
    float q = sat((d - params.w) / (3.0 * params.w));
    return mix(lit, to_linear(sky_hor.xyz), q * q);
}

float shadow_at(vec3 p, vec3 n, float lambda) {
    if (params.y < 0.5) return 1.0;
    vec3 q = p + n * (0.05 + 0.12 * (1.0 - lambda));
    vec4 l = light_vp * vec4(q, 1.0);
    vec2 uv = vec2(0.5 * l.x + 0.5, -0.5 * l.y + 0.5);
    float edge = max(abs(l.x), abs(l.y));
    if (edge >= 1.0 || l.z >= 1.0 || l.z <= 0.0) return 1.0;
    float z = l.z - 0.0004;
    float st = params.z;
    float s = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
            s += textureLod(shadow_map, vec3(uv + vec2(float(x), float(y)) * st, z), 0.0);
    s /= 9.0;
    return mix(s, 1.0, sstep(0.75, 1.0, edge));
}

#ifdef STAGE_PS
float stud_factor(vec2 st) {
    vec2 f = fract(st) - vec2(0.5);
    float d = length(f);
    float top = sstep(0.32, 0.27, d);
    float ring = sstep(0.42, 0.32, d) - top;
    float aa = sat(1.0 - max(fwidth(st.x), fwidth(st.y)) * 1.6);
    return mix(1.0, 1.0 + 0.10 * top - 0.20 * ring, aa);
}
#endif

#ifdef ENTRY_vs_box
layout(location = 0) in vec4 A0;
layout(location = 1) in vec4 A1;
layout(location = 2) in vec4 A2;
layout(location = 3) in vec4 P;
layout(location = 4) in vec4 C;
layout(location = 5) in uint box_id;
out vec3 v_world;
out vec3 v_normal;
out vec3 v_stud;
out vec4 v_base;
out vec4 v_simple;
flat out uint v_id;
void main() {
    // Drawn indexed: vertex 4 * face + corner, each face the triangles 0-1-2 and 0-2-3, so
    // the four corners of a face are shaded once. Axes are picked by selects, not by array
    // index: a per-vertex index into an array runs one vertex at a time on a software GPU.
    int face = gl_VertexID / 4;
    int corner = gl_VertexID - face * 4;
    int a = face / 2;
    vec4 Xa = a == 0 ? A0 : (a == 1 ? A1 : A2);
    vec4 Xb = a == 0 ? A1 : (a == 1 ? A2 : A0);
    vec4 Xc = a == 0 ? A2 : (a == 1 ? A0 : A1);
    float ha = Xa.w * 0.5;
    float hb = Xb.w * 0.5;
    float hc = Xc.w * 0.5;
    float sg = (face % 2 == 1) ? 1.0 : -1.0;
    float sb = (corner == 0 || corner == 3) ? 1.0 : -1.0;
    float sc = (corner <= 1) ? 1.0 : -1.0;
    vec3 n = Xa.xyz * sg;
    vec3 f = P.xyz + n * ha;
    vec3 w = f + Xb.xyz * (hb * sb) + Xc.xyz * (hc * sc);
    v_world = w;
    v_normal = n;
    v_stud = vec3(hc * sc + hc, hb * sb + hb, (a == 1 && sg > 0.0) ? 1.0 : 0.0);
    v_base = vec4(to_linear(C.xyz), 1.0 - P.w);
    v_id = box_id;
    if (dot(n, eye.xyz - f) <= 0.0) {
        gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
        v_simple = vec4(0.0);
        return;
    }
    gl_Position = clip_out(vp * vec4(w, 1.0));
    float lambda = max(0.0, dot(n, -sun_dir.xyz));
    v_simple = vec4(encode(v_base.rgb * (ambient.xyz + sun_col.xyz * lambda)), 1.0 - P.w);
}
#endif

#ifdef ENTRY_ps_box
in vec3 v_world;
in vec3 v_normal;
in vec3 v_stud;
in vec4 v_base;
in vec4 v_simple;
layout(location = 0) out vec4 o_color;
void main() {
    float studs = stud_factor(v_stud.xy); // outside the branch: derivatives need all pixels
    if (params.x < 0.5) {
        o_color = v_simple;
        return;
    }
    vec3 n = normalize(v_normal);
    float lambda = max(0.0, dot(n, -sun_dir.xyz));
    vec3 base = v_base.rgb;
    if (v_stud.z > 0.5) base *= studs;
    vec3 lit = base * (hemi_ambient(n) + sun_col.xyz * lambda * shadow_at(v_world, n, lambda));
    lit = apply_fog(lit, v_world);
    o_color = vec4(encode(lit), v_base.a);
}
#endif

#ifdef ENTRY_vs_sky
out float v_t;
out vec2 v_clip;
void main() {
    float u = float((2 * gl_VertexID) & 2);
    float v = float(gl_VertexID & 2);
    vec4 p = vec4(2.0 * u - 1.0, 1.0 - 2.0 * v, 0.0, 1.0);
    v_t = v;
    v_clip = p.xy;
    gl_Position = clip_out(p);
}
#endif

#ifdef ENTRY_ps_sky
in float v_t;
in vec2 v_clip;
layout(location = 0) out vec4 o_color;
void main() {
    if (params.x < 0.5) {
        o_color = vec4(mix(sky_top.xyz, sky_hor.xyz, sat(v_t)), 1.0);
        return;
    }
    vec3 dir = normalize(cam_f.xyz + cam_r.xyz * (v_clip.x * cam_f.w * cam_r.w) +
                         cam_u.xyz * (v_clip.y * cam_f.w));
    vec3 sky = mix(to_linear(sky_hor.xyz), to_linear(sky_top.xyz), pow(sat(dir.y), 0.55));
    sky = mix(sky, 0.9 * to_linear(sky_hor.xyz), sat(-5.0 * dir.y));
    float sd = sat(dot(dir, -sun_dir.xyz));
    sky += sun_col.xyz * (4.0 * pow(sd, 700.0) + 0.10 * pow(sd, 14.0));
    o_color = vec4(encode(sky), 1.0);
}
#endif

#ifdef ENTRY_vs_ui
void main() {
    float u = float((2 * gl_VertexID) & 2);
    float v = float(gl_VertexID & 2);
    gl_Position = clip_out(vec4(2.0 * u - 1.0, 1.0 - 2.0 * v, 0.0, 1.0));
}
#endif

#ifdef ENTRY_ps_ui
layout(location = 0) out vec4 o_color;
void main() { o_color = texelFetch(ui_tex, ivec2(gl_FragCoord.xy), 0); }
#endif

#ifdef ENTRY_vs_mesh
layout(location = 0) in vec3 POSITION;
layout(location = 1) in vec3 NORMAL;
layout(location = 2) in vec2 TEXCOORD;
layout(location = 3) in vec3 COLOR;
out vec3 m_normal;
out vec2 m_uv;
out vec3 m_color;
out vec3 m_world;
flat out uint v_id;
void main() {
    gl_Position = clip_out(vp * vec4(POSITION, 1.0));
    m_normal = NORMAL;
    m_uv = TEXCOORD;
    m_color = COLOR;
    m_world = POSITION;
    v_id = 0u;
}
#endif

#ifdef ENTRY_ps_mesh
in vec3 m_normal;
in vec2 m_uv;
in vec3 m_color;
in vec3 m_world;
layout(location = 0) out vec4 o_color;
void main() {
    vec3 colour = m_color;
    if (mesh_params.y > 0.5) {
        vec2 f = fract(m_uv);
        float w = mesh_params.z;
        float h = mesh_params.w;
        ivec2 t = ivec2(min(floor(f.x * w), w - 1.0), min(floor(f.y * h), h - 1.0));
        vec4 texel = texelFetch(mesh_tex, t, 0);
        colour = mix(colour, texel.rgb, texel.a);
    }
    vec3 n = normalize(m_normal);
    float lambda = max(0.0, dot(n, -sun_dir.xyz));
    vec3 base = to_linear(colour);
    if (params.x > 0.5) {
        vec3 lit = base * (hemi_ambient(n) + sun_col.xyz * lambda * shadow_at(m_world, n, lambda));
        o_color = vec4(encode(apply_fog(lit, m_world)), mesh_params.x);
    } else {
        o_color = vec4(encode(base * (ambient.xyz + sun_col.xyz * lambda)), mesh_params.x);
    }
}
#endif

#ifdef ENTRY_vs_skin
layout(location = 0) in vec3 POSITION;
layout(location = 1) in vec3 NORMAL;
layout(location = 2) in vec2 TEXCOORD;
layout(location = 4) in uvec4 BLENDINDICES;
layout(location = 5) in vec4 BLENDWEIGHT;
layout(location = 6) in uint ROLE;
out vec3 m_normal;
out vec2 m_uv;
out vec3 m_color;
out vec3 m_world;
flat out uint v_id;
void main() {
    vec3 p = vec3(0.0);
    vec3 m = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        float w = BLENDWEIGHT[k];
        if (w > 0.0) {
            mat4 M = sk_joint[min(BLENDINDICES[k], 63u)];
            p += (M * vec4(POSITION, 1.0)).xyz * w;
            m += mat3(M) * NORMAL * w;
        }
    }
    p += sk_offset.xyz;
    m = normalize(m);
    vec3 wp = vec3(dot(sk_rot0.xyz, p), dot(sk_rot1.xyz, p), dot(sk_rot2.xyz, p)) + sk_origin.xyz;
    gl_Position = clip_out(vp * vec4(wp, 1.0));
    m_normal = vec3(dot(sk_rot0.xyz, m), dot(sk_rot1.xyz, m), dot(sk_rot2.xyz, m));
    m_uv = TEXCOORD;
    m_color = sk_role[min(ROLE, 5u)].xyz;
    m_world = wp;
    v_id = 0u;
}
#endif

#ifdef ENTRY_ps_id
flat in uint v_id;
layout(location = 0) out uint o_id;
void main() { o_id = v_id; }
#endif

#ifdef ENTRY_ps_backdrop
layout(location = 0) out vec4 o_color;
const int bd_ga[6] = int[6](0x00000, 0x01080, 0x0109F, 0x23084, 0x74675, 0x52BEA);
const int bd_gb[6] = int[6](0x00084, 0x01080, 0x01080, 0x0108E, 0x0662E, 0x07D4A);
float g_unit;
bool g_panel;
vec2 g_pmin;
vec2 g_pmax;

float bd_hash(vec2 v) {
    vec2 q = fract(v * vec2(123.34, 456.21));
    q += dot(q, q + 45.32);
    return fract(q.x * q.y);
}

float bd_glyph(int g, vec2 uv) {
    vec2 q = (uv - vec2(0.12, 0.1)) / vec2(0.76, 0.8);
    if (q.x < 0.0 || q.x >= 1.0 || q.y < 0.0 || q.y >= 1.0) return 0.0;
    int c = int(5.0 * q.x);
    int r = int(7.0 * q.y);
    int bits = r < 4 ? (bd_ga[g] >> ((3 - r) * 5)) : (bd_gb[g] >> ((6 - r) * 5));
    return float((bits >> (4 - c)) & 1);
}

float bd_ring(vec2 p, vec2 s, float age) {
    float r = length(p - s);
    float w = r - 9.0 * age;
    return 1.1 * exp(-0.6 * age) / (1.0 + 0.12 * r) * cos(1.1 * w) * exp(-0.05 * w * w) +
           0.9 * exp(-6.0 * age) * exp(-0.4 * r * r);
}

bool bd_blocked(vec2 a, vec2 b) {
    vec2 d = b - a;
    vec2 inv = 1.0 / (d + vec2(1e-5, 1e-5));
    vec2 t1 = (g_pmin - a) * inv;
    vec2 t2 = (g_pmax - a) * inv;
    float tn = max(min(t1.x, t2.x), min(t1.y, t2.y));
    float tf = min(max(t1.x, t2.x), max(t1.y, t2.y));
    return tn < tf && tf > 0.0 && tn < 1.0;
}

// Edges left, right, top, bottom: across-axis, line coordinate, outward sign.
float bd_reflect(vec2 p, vec2 s, float age) {
    float sum = 0.0;
    for (int e = 0; e < 4; ++e) {
        int ax = e < 2 ? 0 : 1;
        int al = 1 - ax;
        float line = e == 0 ? g_pmin.x : e == 1 ? g_pmax.x : e == 2 ? g_pmin.y : g_pmax.y;
        float out_sign = (e == 0 || e == 2) ? -1.0 : 1.0;
        if (!((s[ax] - line) * out_sign > 0.0 && (p[ax] - line) * out_sign > 0.0)) continue;
        vec2 im = s;
        im[ax] = 2.0 * line - s[ax];
        float u = (line - p[ax]) / (im[ax] - p[ax]);
        vec2 hp = p + u * (im - p);
        if (hp[al] > g_pmin[al] && hp[al] < g_pmax[al]) sum += 0.6 * bd_ring(p, im, age);
    }
    return sum;
}

float bd_height(vec2 p, float t) {
    float h = 0.3 * sin(0.5 * p.x + 0.7 * t) +
              0.25 * sin(0.45 * p.y - 0.6 * t + 1.3 * sin(0.2 * p.x)) +
              0.12 * sin(0.8 * (p.x + p.y) + t);
    if (g_panel) {
        float d = length(max(max(g_pmin - p, vec2(0.0)), p - g_pmax));
        h += 0.35 * exp(-0.5 * d) * sin(1.4 * t - 1.6 * d);
    }
    for (int i = 0; i < 6; ++i) {
        float age = t - bd_rip[i].z;
        if (age < 0.0 || age > 6.0) continue;
        vec2 s = bd_rip[i].xy / g_unit;
        float a = bd_ring(p, s, age);
        if (g_panel) {
            if (bd_blocked(s, p)) a *= 0.12;
            h += bd_reflect(p, s, age);
        }
        h += a;
    }
    return h;
}

vec3 bd_shade(vec2 pix, float t) {
    float kind = bd_fx.x;
    float age = t - bd_fx.y;
    bool on_fx = kind > 0.5 && age >= 0.0 && age < 3.0;
    if (on_fx && kind > 1.5) pix.x += sin(70.0 * age) * 7.0 * (bd_res.y / 720.0) * exp(-3.5 * age);
    float ch = bd_res.y / 72.0;
    vec2 cs = vec2(0.62 * ch, ch);
    vec2 cell = floor(pix / cs);
    vec2 uv = fract(pix / cs);
    vec2 p = (cell + 0.5) * cs / g_unit;
    float level = sat(0.5 + 0.5 * bd_height(p, t));
    float tg = 0.0;
    float tr = 0.0;
    if (on_fx) {
        vec2 centre = g_panel ? (g_pmin + g_pmax) / 2.0 : (bd_res.xy / 2.0) / g_unit;
        float rr = length(p - centre);
        if (kind < 1.5) {
            float d = rr - 42.0 * age;
            float band = exp(-0.006 * d * d);
            tg = sat(1.6 * band + (rr < 42.0 * age ? 1.4 * exp(-0.9 * age) : 0.0));
            level = sat(level + 0.55 * band + 0.15 * tg);
        } else {
            float dec = exp(-2.2 * age);
            tr = dec;
            level = sat(level + (bd_hash(cell + floor(18.0 * age)) - 0.35) * 0.6 * dec);
            float d = rr - max(0.0, 28.0 - 45.0 * age);
            if (age < 0.7) level = sat(level + 0.5 * exp(-0.05 * d * d));
        }
    }
    int glyph = -1;
    if (level > 0.80) glyph = 5;
    else if (level > 0.64) glyph = bd_hash(cell + floor(3.0 * t)) > 0.5 ? 3 : 4;
    else if (level > 0.52) glyph = 2;
    else if (level > 0.42) glyph = 1;
    else if (level > 0.34) glyph = 0;
    vec3 colour = vec3(0.02, 0.022, 0.03) + vec3(0.0, 0.03, 0.08) * level;
    if (glyph >= 0) {
        float on = bd_glyph(glyph, uv);
        vec3 ink = mix(vec3(0.16, 0.22, 0.34), vec3(0.04, 0.52, 1.0), sat(2.5 * (level - 0.34)));
        ink = mix(ink, vec3(0.7, 0.88, 1.0), sat(5.0 * (level - 0.8)));
        ink = mix(ink, vec3(0.25, 1.0, 0.6), tg);
        ink = mix(ink, vec3(1.0, 0.22, 0.28), tr);
        colour += ink * on * (0.3 + 0.9 * sat(2.0 * (level - 0.34)));
    }
    vec2 q = vec2(pix.x - bd_res.x / 2.0, -(pix.y - bd_res.y / 2.0)) / bd_res.y;
    float aspect = bd_res.x / bd_res.y;
    colour *= sat(1.1 - 0.8 * length(q / vec2(0.62 * aspect, 0.62)));
    colour *= 1.0 - 0.8 * sstep(1.1, 0.1, length(q / vec2(0.6, 0.68)));
    return colour;
}

void main() {
    g_unit = bd_res.y / 36.0;
    g_panel = bd_panel.z > 0.0;
    g_pmin = bd_panel.xy / g_unit;
    g_pmax = (bd_panel.xy + bd_panel.zw) / g_unit;
    o_color = vec4(sat3(bd_shade(gl_FragCoord.xy, bd_a.x)), 1.0);
}
#endif
)GLSL";

} // namespace tessaline::render
