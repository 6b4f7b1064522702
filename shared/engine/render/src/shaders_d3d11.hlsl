// The renderer's shader source (shader model 4.0): ten entry points compiled one by one at
// creation. Matrices arrive as Mat4 stores them, column by column, which is the default
// column-major packing, and are applied to column vectors. Colours of parts, meshes and the
// sky are display values: lit in linear space (gamma 2.2) and encoded again.

cbuffer Frame : register(b0) {
    float4x4 vp;
    float4 eye;
    float4 sun_dir;
    float4 sun_col;
    float4 ambient;
    float4 sky_top;
    float4 sky_hor;
    float4x4 light_vp;
    float4 params; // full shading, shadows, one shadow texel, fog start
    float4 cam_r;  // w: aspect
    float4 cam_u;
    float4 cam_f;  // w: tan(fov / 2)
};

cbuffer MeshParams : register(b1) {
    float4 mesh_params; // opacity, textured, texture width, height
};

cbuffer SkinParams : register(b2) {
    float4 sk_rot0;
    float4 sk_rot1;
    float4 sk_rot2;
    float4 sk_origin;
    float4 sk_offset;
    float4 sk_role[6];
    float4x4 sk_joint[64];
};

// Shares b1 with MeshParams: no shader reads both.
cbuffer Backdrop : register(b1) {
    float4 bd_a;   // x: time
    float4 bd_res; // xy: frame size in pixels
    float4 bd_rip[6];
    float4 bd_panel;
    float4 bd_fx; // x: effect kind, y: its start
};

Texture2D ui_tex : register(t0);
Texture2D mesh_tex : register(t1);
Texture2D shadow_map : register(t2);
SamplerComparisonState shadow_samp : register(s0);

float3 to_linear(float3 c) { return pow(saturate(c), 2.2); }
float3 encode(float3 c) { return pow(saturate(c), 1.0 / 2.2); }

// Also falls from 1 to 0 when the edges are reversed.
float sstep(float e0, float e1, float x) {
    float s = saturate((x - e0) / (e1 - e0));
    return s * s * (3.0 - 2.0 * s);
}

float3 hemi_ambient(float3 n) { return ambient.xyz * lerp(0.62, 1.15, 0.5 * n.y + 0.5); }

float3 apply_fog(float3 lit, float3 p) {
    float d = length(p - eye.xyz);
    float q = saturate((d - params.w) / (3.0 * params.w));
    return lerp(lit, to_linear(sky_hor.xyz), q * q);
}

float shadow_at(float3 p, float3 n, float lambda) {
    if (params.y < 0.5) return 1.0;
    float3 q = p + n * (0.05 + 0.12 * (1.0 - lambda));
    float4 l = mul(light_vp, float4(q, 1.0)); // orthographic: no division by w
    float2 uv = float2(0.5 * l.x + 0.5, -0.5 * l.y + 0.5);
    float edge = max(abs(l.x), abs(l.y));
    if (edge >= 1.0 || l.z >= 1.0 || l.z <= 0.0) return 1.0;
    float z = l.z - 0.0004;
    float st = params.z;
    float s = 0.0;
    [unroll] for (int y = -1; y <= 1; ++y) {
        [unroll] for (int x = -1; x <= 1; ++x) {
            s += shadow_map.SampleCmpLevelZero(shadow_samp, uv + float2(x, y) * st, z);
        }
    }
    s /= 9.0;
    return lerp(s, 1.0, sstep(0.75, 1.0, edge));
}

float stud_factor(float2 st) {
    float2 f = frac(st) - float2(0.5, 0.5);
    float d = length(f);
    float top = sstep(0.32, 0.27, d);
    float ring = sstep(0.42, 0.32, d) - top;
    float aa = saturate(1.0 - max(fwidth(st.x), fwidth(st.y)) * 1.6);
    return lerp(1.0, 1.0 + 0.10 * top - 0.20 * ring, aa);
}

// ---- boxes ----

struct BoxIn {
    float4 a0 : A0;
    float4 a1 : A1;
    float4 a2 : A2;
    float4 p : P;
    float4 c : C;
    uint vid : SV_VertexID;
};

struct BoxOut {
    float4 pos : SV_Position;
    float3 world : TEXCOORD0;
    float3 normal : TEXCOORD1;
    float3 stud : TEXCOORD2;
    float4 base : TEXCOORD3;
    float4 simple : TEXCOORD4;
};

static const uint box_corner[6] = {0, 1, 2, 0, 2, 3};

BoxOut vs_box(BoxIn i) {
    float3 ax[3] = {i.a0.xyz, i.a1.xyz, i.a2.xyz};
    float h[3] = {i.a0.w * 0.5, i.a1.w * 0.5, i.a2.w * 0.5};
    uint face = i.vid / 6;
    uint corner = box_corner[i.vid % 6];
    uint a = face / 2;
    uint b = (a + 1) % 3;
    uint c = (a + 2) % 3;
    float sg = (face % 2 == 1) ? 1.0 : -1.0;
    float sb = (corner == 0 || corner == 3) ? 1.0 : -1.0;
    float sc = (corner <= 1) ? 1.0 : -1.0;
    float3 n = ax[a] * sg;
    float3 f = i.p.xyz + n * h[a];
    float3 w = f + ax[b] * (h[b] * sb) + ax[c] * (h[c] * sc);
    BoxOut o;
    o.world = w;
    o.normal = n;
    o.stud = float3(h[c] * sc + h[c], h[b] * sb + h[b], (a == 1 && sg > 0.0) ? 1.0 : 0.0);
    o.base = float4(to_linear(i.c.xyz), 1.0 - i.p.w);
    if (dot(n, eye.xyz - f) <= 0.0) {
        // A face turned away: all six vertices meet in one point.
        o.pos = float4(0.0, 0.0, 0.0, 1.0);
        o.simple = float4(0.0, 0.0, 0.0, 0.0);
        return o;
    }
    o.pos = mul(vp, float4(w, 1.0));
    float lambda = max(0.0, dot(n, -sun_dir.xyz));
    o.simple = float4(encode(o.base.rgb * (ambient.xyz + sun_col.xyz * lambda)), 1.0 - i.p.w);
    return o;
}

float4 ps_box(BoxOut i) : SV_Target {
    float studs = stud_factor(i.stud.xy); // outside any branch: it takes derivatives
    if (params.x < 0.5) return i.simple;
    float3 n = normalize(i.normal);
    float lambda = max(0.0, dot(n, -sun_dir.xyz));
    float3 base = i.base.rgb;
    if (i.stud.z > 0.5) base *= studs;
    float3 lit = base * (hemi_ambient(n) + sun_col.xyz * lambda * shadow_at(i.world, n, lambda));
    lit = apply_fog(lit, i.world);
    return float4(encode(lit), i.base.a);
}

// ---- sky and screen triangles ----

struct SkyOut {
    float4 pos : SV_Position;
    float t : TEXCOORD0;
    float2 clip : TEXCOORD1;
};

SkyOut vs_sky(uint vid : SV_VertexID) {
    float u = (float)((2 * vid) & 2);
    float v = (float)(vid & 2);
    SkyOut o;
    o.pos = float4(2.0 * u - 1.0, 1.0 - 2.0 * v, 0.0, 1.0);
    o.t = v;
    o.clip = o.pos.xy;
    return o;
}

float4 ps_sky(SkyOut i) : SV_Target {
    if (params.x < 0.5) return float4(lerp(sky_top.xyz, sky_hor.xyz, saturate(i.t)), 1.0);
    float3 dir = normalize(cam_f.xyz + cam_r.xyz * (i.clip.x * cam_f.w * cam_r.w) +
                           cam_u.xyz * (i.clip.y * cam_f.w));
    float3 sky = lerp(to_linear(sky_hor.xyz), to_linear(sky_top.xyz), pow(saturate(dir.y), 0.55));
    sky = lerp(sky, 0.9 * to_linear(sky_hor.xyz), saturate(-5.0 * dir.y));
    float sd = saturate(dot(dir, -sun_dir.xyz));
    sky += sun_col.xyz * (4.0 * pow(sd, 700.0) + 0.10 * pow(sd, 14.0));
    return float4(encode(sky), 1.0);
}

float4 vs_ui(uint vid : SV_VertexID) : SV_Position {
    float u = (float)((2 * vid) & 2);
    float v = (float)(vid & 2);
    return float4(2.0 * u - 1.0, 1.0 - 2.0 * v, 0.0, 1.0);
}

// The canvas pixel for pixel: the texel at the pixel's own integer position.
float4 ps_ui(float4 pos : SV_Position) : SV_Target {
    return ui_tex.Load(int3(int2(pos.xy), 0));
}

// ---- meshes and skinned characters ----

struct MeshIn {
    float3 position : POSITION;
    float3 normal : NORMAL;
    float2 uv : TEXCOORD0;
    float3 color : COLOR0;
};

struct MeshOut {
    float4 pos : SV_Position;
    float3 normal : TEXCOORD0;
    float2 uv : TEXCOORD1;
    float3 color : TEXCOORD2;
    float3 world : TEXCOORD3;
};

MeshOut vs_mesh(MeshIn i) {
    MeshOut o;
    o.pos = mul(vp, float4(i.position, 1.0));
    o.normal = i.normal;
    o.uv = i.uv;
    o.color = i.color;
    o.world = i.position;
    return o;
}

float4 ps_mesh(MeshOut i) : SV_Target {
    float3 colour = i.color;
    if (mesh_params.y > 0.5) {
        float2 f = frac(i.uv);
        float w = mesh_params.z;
        float h = mesh_params.w;
        int2 t = int2(min(floor(f.x * w), w - 1.0), min(floor(f.y * h), h - 1.0));
        float4 texel = mesh_tex.Load(int3(t, 0));
        colour = lerp(colour, texel.rgb, texel.a);
    }
    float3 n = normalize(i.normal);
    float lambda = max(0.0, dot(n, -sun_dir.xyz));
    float3 base = to_linear(colour);
    if (params.x > 0.5) {
        float3 lit = base * (hemi_ambient(n) + sun_col.xyz * lambda * shadow_at(i.world, n, lambda));
        return float4(encode(apply_fog(lit, i.world)), mesh_params.x);
    }
    return float4(encode(base * (ambient.xyz + sun_col.xyz * lambda)), mesh_params.x);
}

struct SkinIn {
    float3 position : POSITION;
    float3 normal : NORMAL;
    float2 uv : TEXCOORD0;
    uint4 joints : BLENDINDICES0;
    float4 weights : BLENDWEIGHT0;
    uint role : TEXCOORD1;
};

MeshOut vs_skin(SkinIn i) {
    float3 p = float3(0.0, 0.0, 0.0);
    float3 m = float3(0.0, 0.0, 0.0);
    [unroll] for (int k = 0; k < 4; ++k) {
        float w = i.weights[k];
        if (w > 0.0) {
            float4x4 M = sk_joint[min(i.joints[k], 63u)];
            p += mul(M, float4(i.position, 1.0)).xyz * w;
            m += mul((float3x3)M, i.normal) * w;
        }
    }
    p += sk_offset.xyz;
    m = normalize(m);
    float3 wp = float3(dot(sk_rot0.xyz, p), dot(sk_rot1.xyz, p), dot(sk_rot2.xyz, p)) + sk_origin.xyz;
    MeshOut o;
    o.pos = mul(vp, float4(wp, 1.0));
    o.normal = float3(dot(sk_rot0.xyz, m), dot(sk_rot1.xyz, m), dot(sk_rot2.xyz, m));
    o.uv = i.uv;
    o.color = sk_role[min(i.role, 5u)].xyz;
    o.world = wp;
    return o;
}

// ---- the animated backdrop ----

// 5 x 7 glyphs: rows 0-3 in bd_ga, rows 4-6 in bd_gb, five bits a row, column 0 highest.
static const int bd_ga[6] = {0x00000, 0x01080, 0x0109F, 0x23084, 0x74675, 0x52BEA};
static const int bd_gb[6] = {0x00084, 0x01080, 0x01080, 0x0108E, 0x0662E, 0x07D4A};

float bd_hash(float2 v) {
    float2 q = frac(v * float2(123.34, 456.21));
    q += dot(q, q + 45.32);
    return frac(q.x * q.y);
}

float bd_glyph(int g, float2 uv) {
    float2 q = (uv - float2(0.12, 0.1)) / float2(0.76, 0.8);
    if (q.x < 0.0 || q.x >= 1.0 || q.y < 0.0 || q.y >= 1.0) return 0.0;
    int c = (int)(5.0 * q.x);
    int r = (int)(7.0 * q.y);
    int bits = r < 4 ? (bd_ga[g] >> ((3 - r) * 5)) : (bd_gb[g] >> ((6 - r) * 5));
    return (float)((bits >> (4 - c)) & 1);
}

float bd_ring(float2 p, float2 s, float age) {
    float r = length(p - s);
    float w = r - 9.0 * age;
    return 1.1 * exp(-0.6 * age) / (1.0 + 0.12 * r) * cos(1.1 * w) * exp(-0.05 * w * w) +
           0.9 * exp(-6.0 * age) * exp(-0.4 * r * r);
}

// Whether the segment from a to b crosses the panel.
bool bd_blocked(float2 a, float2 b, float2 pmin, float2 pmax) {
    float2 d = b - a;
    float2 inv = 1.0 / (d + float2(1e-5, 1e-5));
    float2 t1 = (pmin - a) * inv;
    float2 t2 = (pmax - a) * inv;
    float tn = max(min(t1.x, t2.x), min(t1.y, t2.y));
    float tf = min(max(t1.x, t2.x), max(t1.y, t2.y));
    return tn < tf && tf > 0.0 && tn < 1.0;
}

// One edge's mirror source. The edge lies on line l across x (vertical) or across y;
// out_sign is the sign of its outer side; lo and hi bound it along the other axis.
float bd_edge(float2 p, float2 s, float age, bool vertical, float l, float out_sign, float lo,
              float hi) {
    float pc = vertical ? p.x : p.y;
    float sc = vertical ? s.x : s.y;
    if (!((sc - l) * out_sign > 0.0 && (pc - l) * out_sign > 0.0)) return 0.0;
    float ic = 2.0 * l - sc;
    float2 im = vertical ? float2(ic, s.y) : float2(s.x, ic);
    float u = (l - pc) / (ic - pc);
    float2 hp = p + u * (im - p);
    float along = vertical ? hp.y : hp.x;
    return (along > lo && along < hi) ? 0.6 * bd_ring(p, im, age) : 0.0;
}

float bd_reflect(float2 p, float2 s, float age, float2 pmin, float2 pmax) {
    return bd_edge(p, s, age, true, pmin.x, -1.0, pmin.y, pmax.y) +
           bd_edge(p, s, age, true, pmax.x, 1.0, pmin.y, pmax.y) +
           bd_edge(p, s, age, false, pmin.y, -1.0, pmin.x, pmax.x) +
           bd_edge(p, s, age, false, pmax.y, 1.0, pmin.x, pmax.x);
}

float bd_height(float2 p, float t, float unit, bool panel, float2 pmin, float2 pmax) {
    float h = 0.3 * sin(0.5 * p.x + 0.7 * t) +
              0.25 * sin(0.45 * p.y - 0.6 * t + 1.3 * sin(0.2 * p.x)) +
              0.12 * sin(0.8 * (p.x + p.y) + t);
    if (panel) {
        float d = length(max(max(pmin - p, float2(0.0, 0.0)), p - pmax));
        h += 0.35 * exp(-0.5 * d) * sin(1.4 * t - 1.6 * d);
    }
    for (int i = 0; i < 6; ++i) {
        float age = t - bd_rip[i].z;
        if (age < 0.0 || age > 6.0) continue;
        float2 s = bd_rip[i].xy / unit;
        float a = bd_ring(p, s, age);
        if (panel) {
            if (bd_blocked(s, p, pmin, pmax)) a *= 0.12;
            h += bd_reflect(p, s, age, pmin, pmax);
        }
        h += a;
    }
    return h;
}

float3 bd_shade(float2 pix, float t, float unit, bool panel, float2 pmin, float2 pmax) {
    float kind = bd_fx.x;
    float age = t - bd_fx.y;
    bool active = kind > 0.5 && age >= 0.0 && age < 3.0;
    if (active && kind > 1.5) pix.x += sin(70.0 * age) * 7.0 * (bd_res.y / 720.0) * exp(-3.5 * age);
    float ch = bd_res.y / 72.0;
    float2 cs = float2(0.62 * ch, ch);
    float2 cell = floor(pix / cs);
    float2 uv = frac(pix / cs);
    float2 p = (cell + 0.5) * cs / unit;
    float level = saturate(0.5 + 0.5 * bd_height(p, t, unit, panel, pmin, pmax));
    float tg = 0.0;
    float tr = 0.0;
    if (active) {
        float2 centre = panel ? (pmin + pmax) / 2.0 : (bd_res.xy / 2.0) / unit;
        float rr = length(p - centre);
        if (kind < 1.5) {
            float d = rr - 42.0 * age;
            float band = exp(-0.006 * d * d);
            tg = saturate(1.6 * band + (rr < 42.0 * age ? 1.4 * exp(-0.9 * age) : 0.0));
            level = saturate(level + 0.55 * band + 0.15 * tg);
        } else {
            float dec = exp(-2.2 * age);
            tr = dec;
            level = saturate(level + (bd_hash(cell + floor(18.0 * age)) - 0.35) * 0.6 * dec);
            float d = rr - max(0.0, 28.0 - 45.0 * age);
            if (age < 0.7) level = saturate(level + 0.5 * exp(-0.05 * d * d));
        }
    }
    int glyph = -1;
    if (level > 0.80) glyph = 5;
    else if (level > 0.64) glyph = bd_hash(cell + floor(3.0 * t)) > 0.5 ? 3 : 4;
    else if (level > 0.52) glyph = 2;
    else if (level > 0.42) glyph = 1;
    else if (level > 0.34) glyph = 0;
    float3 colour = float3(0.02, 0.022, 0.03) + float3(0.0, 0.03, 0.08) * level;
    if (glyph >= 0) {
        float on = bd_glyph(glyph, uv);
        float3 ink = lerp(float3(0.16, 0.22, 0.34), float3(0.04, 0.52, 1.0), saturate(2.5 * (level - 0.34)));
        ink = lerp(ink, float3(0.7, 0.88, 1.0), saturate(5.0 * (level - 0.8)));
        ink = lerp(ink, float3(0.25, 1.0, 0.6), tg);
        ink = lerp(ink, float3(1.0, 0.22, 0.28), tr);
        colour += ink * on * (0.3 + 0.9 * saturate(2.0 * (level - 0.34)));
    }
    float2 q = float2(pix.x - bd_res.x / 2.0, -(pix.y - bd_res.y / 2.0)) / bd_res.y;
    float aspect = bd_res.x / bd_res.y;
    colour *= saturate(1.1 - 0.8 * length(q / float2(0.62 * aspect, 0.62)));
    colour *= 1.0 - 0.8 * sstep(1.1, 0.1, length(q / float2(0.6, 0.68)));
    return colour;
}

float4 ps_backdrop(SkyOut i) : SV_Target {
    float unit = bd_res.y / 36.0; // wave units: the field is 36 units high
    bool panel = bd_panel.z > 0.0;
    float2 pmin = bd_panel.xy / unit;
    float2 pmax = (bd_panel.xy + bd_panel.zw) / unit;
    return float4(saturate(bd_shade(i.pos.xy, bd_a.x, unit, panel, pmin, pmax)), 1.0);
}
