// The memo tables a canvas keeps between draws. They only save work: every result they hold
// is the one the canvas would compute again, so which entries survive changes no pixel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaline::render::detail {

// Corner coverages of one rounded rectangle. The editor draws the same few shapes every
// frame, and a superellipse coverage costs a cube root; the table holds the corner-band
// rows by the corner columns, the only pixels that need a coverage.
struct CornerTable {
    int w = 0, h = 0, g = 0, rows = 0, cols = 0;
    std::uint32_t r_bits = 0;
    std::vector<std::uint8_t> cov;

    int row_index(int oy) const { return (h <= 2 * g || oy < g) ? oy : g + (oy - (h - g)); }
    int col_index(int ox) const { return (w <= 2 * g || ox < g) ? ox : g + (ox - (w - g)); }
    std::uint8_t at(int ox, int oy) const {
        return cov[static_cast<std::size_t>(row_index(oy)) * static_cast<std::size_t>(cols) +
                   static_cast<std::size_t>(col_index(ox))];
    }
};

// The source columns (or rows) that each target column (row) of a box-filtered draw
// samples, computed once per call; -1 marks a target outside the image.
struct SampleAxis {
    std::vector<int> index; // n targets x k samples
    int k = 0;
    void build(int first, int last, float origin, float scale, int k_, int limit);
};

struct OverTable; // ui_canvas.cpp: a translucent colour's blend over translucent pixels

class CanvasCaches {
public:
    static constexpr int corner_slots = 8;      // rounded shapes remembered
    static constexpr int max_cached_band = 128; // widest corner band (pixels) worth a table
    static constexpr int over_slots = 4;        // overlay colours remembered

    CanvasCaches();
    ~CanvasCaches();

    // The table of a w x h rectangle of radius r and corner band g, or null when g is out
    // of the cached range; the least recently made table gives way to a new one.
    const CornerTable* corner_table(int w, int h, float r, int g);
    // The over table of a translucent colour, made (or remade in the oldest slot) on demand.
    OverTable& over_table(std::uint32_t colour);

    SampleAxis sample_cols, sample_rows; // scratch of draw_image, rebuilt by every call

private:
    CornerTable corners_[corner_slots];
    int next_corner_ = 0;
    std::unique_ptr<OverTable[]> overs_;
    int next_over_ = 0;
};

} // namespace tessaline::render::detail
