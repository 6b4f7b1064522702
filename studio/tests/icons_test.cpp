// The icons drawn at build time: every file the editor looks up exists in each size folder,
// decodes with the project's PNG decoder, has its size and shows something.
#include "tessaline/assets/png.h"
#include "tessaline/core/file.h"
#include "tessaline/datamodel/classes.h"
#include "tessaline/reflection/reflection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tessaline;

const std::string root = TESSALINE_STUDIO_ASSETS;

// Pixel sides by size folder: class icons are drawn at 12 x ui and tool icons fill a
// 42-unit toolbar slot, so each folder doubles its side from 100 to 200.
struct Folder {
    int folder;
    int class_px;
    int tool_px;
};
const Folder folders[] = {{100, 16, 28}, {150, 24, 42}, {200, 32, 56}};

// Every class that can be created by name (the Explorer shows only those) and the fallback.
std::vector<std::string> class_icon_names() {
    std::vector<std::string> names{"Instance"};
    create_instance("Part"); // fills the registry
    for (const std::string& name : ClassRegistry::instance().class_names())
        if (create_instance(name)) names.push_back(name);
    return names;
}

std::optional<assets::Image> load(const std::string& relative) {
    std::optional<std::string> bytes = read_file(root + "/" + relative);
    if (!bytes) return std::nullopt;
    auto decoded =
        assets::decode_png(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    if (!decoded) return std::nullopt;
    return decoded.value();
}

// Share of pixels that are at least half opaque.
double coverage(const assets::Image& image) {
    std::size_t solid = 0, n = static_cast<std::size_t>(image.width) * image.height;
    for (std::size_t i = 0; i < n; ++i) solid += image.pixels[4 * i + 3] >= 128;
    return static_cast<double>(solid) / static_cast<double>(n);
}

void expect_icon(const std::string& relative, int side) {
    SCOPED_TRACE(relative);
    std::optional<assets::Image> image = load(relative);
    ASSERT_TRUE(image) << "missing or not a PNG the editor can decode";
    EXPECT_EQ(image->width, side);
    EXPECT_EQ(image->height, side);
    ASSERT_EQ(image->pixels.size(), static_cast<std::size_t>(side) * side * 4);
    // A design that drew nothing, or a solid square, is as good as a missing icon.
    double c = coverage(*image);
    EXPECT_GT(c, 0.08);
    EXPECT_LT(c, 0.95);
    // The icons sit on panels of every colour: the corners stay see-through (the application
    // icon's rounded square included).
    for (int corner : {0, side - 1})
        EXPECT_LT(image->pixels[4 * (static_cast<std::size_t>(corner) * side + 0) + 3], 64);
}

TEST(Icons, EveryClassIconInEverySizeFolder) {
    std::vector<std::string> names = class_icon_names();
    // At least the 14 creatable classes of today and the fallback: an empty list would pass.
    EXPECT_GE(names.size(), 15u);
    for (const Folder& f : folders)
        for (const std::string& name : names)
            expect_icon("icons/" + std::to_string(f.folder) + "/" + name + ".png", f.class_px);
}

TEST(Icons, EveryToolIconInEverySizeFolder) {
    for (const Folder& f : folders)
        for (const char* tool : {"Select", "Move", "Scale", "Rotate"})
            expect_icon("tools/" + std::to_string(f.folder) + "/" + tool + ".png", f.tool_px);
}

TEST(Icons, ApplicationIconAtTheSevenSizes) {
    for (int px : {16, 24, 32, 48, 64, 128, 256})
        expect_icon("app/app_" + std::to_string(px) + ".png", px);
}

// Each class and tool has a design of its own: no two icons of one folder are the same.
TEST(Icons, DesignsAreDistinct) {
    std::map<std::vector<std::uint8_t>, std::string> seen;
    std::vector<std::string> files;
    for (const std::string& name : class_icon_names())
        files.push_back("icons/200/" + name + ".png");
    for (const char* tool : {"Select", "Move", "Scale", "Rotate"})
        files.push_back(std::string("tools/200/") + tool + ".png");
    for (const std::string& file : files) {
        std::optional<assets::Image> image = load(file);
        ASSERT_TRUE(image) << file;
        auto [it, fresh] = seen.emplace(image->pixels, file);
        EXPECT_TRUE(fresh) << file << " looks exactly like " << it->second;
    }
}

// A larger folder holds the same design at a higher resolution, not a different picture:
// the 200 icon box-filtered to the 100 size stays close to the 100 icon.
TEST(Icons, SizeFoldersShowTheSameDesign) {
    for (const std::string& name : class_icon_names()) {
        SCOPED_TRACE(name);
        std::optional<assets::Image> small = load("icons/100/" + name + ".png");
        std::optional<assets::Image> large = load("icons/200/" + name + ".png");
        ASSERT_TRUE(small && large);
        double diff = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                double a = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        a += large->pixels[4 * ((2 * y + dy) * 32 + 2 * x + dx) + 3];
                diff += std::abs(a / 4 - small->pixels[4 * (y * 16 + x) + 3]);
            }
        // mean alpha difference per pixel, out of 255
        EXPECT_LT(diff / 256, 24.0);
    }
}

} // namespace
