// Whole-file reading and writing. Paths are narrow byte strings passed to the
// platform unchanged.
#pragma once

#include <optional>
#include <string>

namespace tessaline {

// The whole content, exactly as stored (the optional holds file contents, not an error);
// empty optional when it can't be opened.
std::optional<std::string> read_file(const std::string& path);

// Writes a temporary file beside the target, flushes it and renames it over the
// target, so a failed write (open, write, flush or close) returns false and
// leaves any previous file untouched.
bool write_file(const std::string& path, const std::string& content);

} // namespace tessaline
