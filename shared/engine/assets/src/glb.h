// The glb (binary glTF 2.0) loader for rigged character models: the first
// skin, TRS joints, skinned triangle meshes with embedded PNG textures. The
// model comes out scaled to the target height, facing the fixed way and
// standing on y = 0 centred on the y axis.
#pragma once

#include "tessaline/assets/skinned_model.h"
#include "tessaline/core/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessaline::assets {

Result<SkinnedModel> load_glb(const std::uint8_t* data, std::size_t size, float target_height);
Result<SkinnedModel> load_glb_file(const std::string& path, float target_height);

// The built-in avatar rig, searched for and loaded once per process and shared;
// empty (with the reason in *error) when no asset root holds a loadable rig.
std::shared_ptr<SkinnedModel> builtin_r6_rig(std::string* error = nullptr);

} // namespace tessaline::assets
