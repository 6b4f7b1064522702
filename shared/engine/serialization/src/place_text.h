// The text place format: a pretty-printed JSON document
// {"format": "tessaline-place", "version": 1, "root": {...}}. Values are
// written in forms that survive JSON (big integers and non-finite doubles as
// strings) and read back by the property's declared type; a value that does
// not fit is ignored, a structural fault fails the read.
#pragma once

#include "tessaline/core/result.h"
#include "tessaline/datamodel/instance.h"
#include "tessaline/serialization/json.h"
#include "tessaline/serialization/place_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

// The whole document, pretty, with a closing line feed.
std::string write_text_place(const Instance& root);

json::Value instance_to_json(const Instance& instance, DefaultInstances& cache);
json::Value value_to_json(const PropertyValue& value);
// A number, or "NaN", "Infinity", "-Infinity".
json::Value json_number_or_string(double d);
json::Value vec3_to_json(const Vec3& v);

// Empty when the value does not fit the declared type.
std::optional<PropertyValue> value_from_json(const json::Value& value, std::int32_t type);
// Only for an array of exactly n numbers.
bool read_float_array(const json::Value& value, std::size_t n, float* out);

class TextPlaceReader {
public:
    // The text starts at the document's opening brace.
    Result<std::shared_ptr<Instance>> read(std::string_view text);

private:
    std::shared_ptr<Instance> read_instance(const json::Value& value, std::int32_t depth);
    std::shared_ptr<Instance> fail(std::string_view message);

    std::int32_t instances_ = 0;
    std::string error_;
};

} // namespace tessaline
