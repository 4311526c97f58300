// Bitmap compression: the exact streams of small rows, tiling in both layouts, the
// per-client output, frame markers, and random tiles of every depth decoded by a
// decoder of the interleaved run-length format written here from its definition.
#include "bmpcomp.h"
#include "capture.h"
#include "crdpdmap.h"
#include "pixels.h"
#include "stream.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Depths that don't fill a byte are rounded up: 15 bits take (15 + 7) / 8 = 2 bytes, the same as
// 16, while 24 stays a packed 3.
uint32_t bytes_of(uint32_t bpp) { return (bpp + 7) / 8; }
// Reads exactly b bytes, lowest first, so EF CD AB gives 0xABCDEF. A 3-byte pixel is never read as
// 4, which could run past the end of a row.
uint32_t get_pixel(const uint8_t* p, uint32_t b) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < b; i++) v |= uint32_t(p[i]) << (8 * i);
    return v;
}
// The inverse of get_pixel: bits of v above b bytes are dropped.
void put_pixel(uint8_t* p, uint32_t b, uint32_t v) {
    for (uint32_t i = 0; i < b; i++) p[i] = uint8_t(v >> (8 * i));
}

// The interleaved RLE decoder as the protocol defines it: rows bottom-up of `width`
// pixels, background runs copy the row below (black in the first row), and a
// background run right after another starts with the foreground pixel XORed in.
std::optional<std::vector<uint32_t>> rle_decode(const Bytes& in, uint32_t bpp, uint32_t width, uint32_t height) {
    uint32_t b = bytes_of(bpp);
    // White means all colour bits set, so it depends on the depth: 15 bits leave the top bit of
    // the two bytes clear, and 32 bits leave the fourth byte zero.
    uint32_t white = bpp == 24 || bpp == 32 ? 0xFFFFFF : bpp == 16 ? 0xFFFF : bpp == 15 ? 0x7FFF : 0xFF;
    std::vector<uint32_t> out;
    size_t total = size_t(width) * height, i = 0;
    // None of the orders accepted below changes the foreground, so it stays white for the whole
    // tile.
    uint32_t fg = white;
    bool lastWasBackground = false;
    // Returns false when fewer than b bytes are left and then leaves *v unset; the callers give up
    // before using it.
    auto pix = [&](uint32_t* v) {
        if (i + b > in.size()) return false;
        *v = get_pixel(&in[i], b);
        i += b;
        return true;
    };
    // Evaluated anew for each pixel, so a background run may cross rows and copy pixels it has
    // just written itself. With width 4 and 6 pixels out, the next one copies index 2.
    auto above = [&]() { return out.size() >= width ? out[out.size() - width] : 0u; };
    while (i < in.size()) {
        uint8_t h = in[i++];
        uint32_t n = 0, code;
        // The order of the tests matters: 0xF3 also matches the 0xC0 mask, so the full-byte codes
        // have to be picked out first.
        if ((h & 0xF0) == 0xF0) {
            code = h;
            // Codes 0xF0 to 0xF8 carry a 16-bit count, low byte first. From 0xF9 on no count
            // follows and n stays 0, which suits the single-pixel orders 0xFD and 0xFE.
            if (h < 0xF9) {
                if (i + 2 > in.size()) return std::nullopt;
                n = in[i] | in[i + 1] << 8;
                i += 2;
            }
        } else if ((h & 0xC0) == 0xC0) {
            // Four bits of code and four of count: 0xE3 is code 0xE with n = 3. A zero count moves
            // the length into the next byte, which starts at 16.
            code = h >> 4;
            n = h & 0x0F;
            if (!n) {
                if (i >= in.size()) return std::nullopt;
                n = in[i++] + 16u;
            }
        } else {
            // Three bits of code and five of count: 0x63 is code 3 with n = 3. For 0x60 the count
            // is zero, so a following 96 means 96 + 32 = 128 pixels.
            code = h >> 5;
            n = h & 0x1F;
            if (!n) {
                if (i >= in.size()) return std::nullopt;
                n = in[i++] + 32u;
            }
        }
        bool background = code == 0x0 || code == 0xF0;
        if (background) {
            for (uint32_t k = 0; k < n; k++) {
                uint32_t v = above();
                // Only the first pixel of the second run is inverted. An encoder that wrote two
                // plain background runs in a row would therefore decode to a wrong pixel here.
                if (k == 0 && lastWasBackground) v ^= fg;
                out.push_back(v);
            }
        } else if (code == 0x3 || code == 0xF3) {
            uint32_t v;
            if (!pix(&v)) return std::nullopt;
            out.insert(out.end(), n, v);
        } else if (code == 0x4 || code == 0xF4) {
            for (uint32_t k = 0; k < n; k++) {
                uint32_t v;
                if (!pix(&v)) return std::nullopt;
                out.push_back(v);
            }
        } else if (code == 0xE || code == 0xF8) {
            uint32_t a, c;
            if (!pix(&a) || !pix(&c)) return std::nullopt;
            // The count is of pairs, not pixels: n = 3 appends six pixels.
            for (uint32_t k = 0; k < n; k++) out.push_back(a), out.push_back(c);
        } else if (code == 0xFD) {
            out.push_back(white);
        } else if (code == 0xFE) {
            out.push_back(0);
        } else {
            return std::nullopt;  // orders the encoder never writes
        }
        // Any other order in between clears the mark, so the XOR applies to directly adjacent
        // background runs only.
        lastWasBackground = background;
        // Checked after each order, so a bad count can overshoot the tile by one order at most
        // before the stream is refused.
        if (out.size() > total) return std::nullopt;
    }
    // A stream that stops short is as wrong as one that runs over.
    if (out.size() != total) return std::nullopt;
    return out;
}

// A tile's expected rows, bottom-up, of e pixels: padding repeats the last pixel.
std::vector<uint32_t> expected_rows(const Bytes& bits, uint32_t line, uint32_t bpp, uint32_t x0, uint32_t w,
                                    uint32_t rows, uint32_t bottom) {
    // The encoded width is rounded up to a multiple of 4: 2 becomes 4, and 128 stays 128.
    uint32_t b = bytes_of(bpp), e = (w + 3) & ~3u;
    std::vector<uint32_t> out;
    for (uint32_t r = 0; r < rows; r++) {
        // `bottom` is exclusive, so r = 0 is row bottom - 1. When only some rows were encoded,
        // these are the lowest ones of the picture. w has to be at least 1, because w - 1 below
        // would wrap.
        const uint8_t* row = &bits[size_t(bottom - 1 - r) * line + size_t(x0) * b];
        for (uint32_t x = 0; x < e; x++) out.push_back(get_pixel(row + std::min(x, w - 1) * b, b));
    }
    return out;
}

// Random pictures of the kinds a desktop shows.
Bytes make_picture(std::mt19937& rng, int kind, uint32_t w, uint32_t h, uint32_t bpp, uint32_t line) {
    uint32_t b = bytes_of(bpp);
    // 32 bits need their own case, since shifting a 32-bit value by 32 is undefined.
    uint32_t mask = bpp == 32 ? 0xFFFFFFFF : (1u << bpp) - 1;
    Bytes bits(size_t(line) * h);
    auto rnd = [&] { return uint32_t(rng()) & mask; };
    // The last colour is fixed at black, so the text pictures always contain the pixel that has an
    // order of its own.
    uint32_t palette[4] = {rnd(), rnd(), rnd(), 0};
    // The boxes are drawn from rng for every kind, not only for kind 0. They may have no size or
    // reach past the edge; the test on each pixel's coordinates makes clipping needless.
    std::vector<std::array<uint32_t, 5>> boxes;
    for (int i = 0; i < 6; i++)
        boxes.push_back(
            {uint32_t(rng() % (w + 1)), uint32_t(rng() % (h + 1)), uint32_t(rng() % 40), uint32_t(rng() % 40), rnd()});
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t v = 0;
            switch (kind) {
            case 0:  // interface: flat areas and boxes
                // Later boxes cover earlier ones, because the loop keeps the last match.
                v = palette[0];
                for (auto& box : boxes)
                    if (x >= box[0] && x < box[0] + box[2] && y >= box[1] && y < box[1] + box[3]) v = box[4];
                break;
            case 1:  // text: glyph-like strokes on a background
                // Strokes appear only in alternate cells of 3 x 5 pixels, and there in about one
                // pixel of five.
                v = (rng() % 5 == 0 && (x / 3 + y / 5) % 2) ? palette[3] : palette[1];
                break;
            case 2:  // gradient
                // Red follows x, green y and blue their sum. The mask keeps the low bits, so at 8
                // bits only the sum remains.
                v = ((x * 255 / std::max(w, 1u)) << 16 | (y * 255 / std::max(h, 1u)) << 8 | ((x + y) & 0xFF)) & mask;
                break;
            case 3: v = rnd(); break;  // noise
            default:                   // dither patterns and repeats that tempt every order
                // Two colours alternate along the row, shifted by one pixel every second row.
                // Every third row swaps the second colour, and some 7 x 3 cells are overwritten
                // with a flat one, so pair, copy and colour runs keep interrupting each other.
                v = (x + (y / 2)) % 2 ? palette[0] : palette[1 + (y % 3 == 0)];
                if ((x / 7 + y / 3) % 5 == 0) v = palette[2];
                break;
            }
            put_pixel(&bits[size_t(y) * line + size_t(x) * b], b, v);
        }
    return bits;
}

// What one call of the tile encoder gave back: e is the padded width, rows the number of rows
// written, and data is cut to the reported length, or empty when rc is not 0.
struct Encoded {
    int rc;
    Bytes data;
    bool compressed;
    uint32_t e, rows;
};

Encoded encode(const Bytes& bits, uint32_t line, uint32_t w, uint32_t h, uint32_t bpp, bool compress = true,
               bool partial = false, uint32_t cb = 16384) {
    Encoded r{};
    // The buffer is exactly cb bytes, so a test can find the point where a tile no longer fits.
    r.data.resize(cb);
    uint32_t length = 0;
    r.rc = bmpCompressTile(compress, partial, bits.data(), line, w, h, bpp, r.data.data(), cb, &length, &r.compressed,
                           &r.e, &r.rows);
    r.data.resize(r.rc == 0 ? length : 0);
    return r;
}

// Packs the pixels without any row padding, so the caller's line is the pixel count times the
// pixel size: 16 for four pixels at 32 bits.
Bytes row_of(std::initializer_list<uint32_t> pixels, uint32_t bpp = 32) {
    Bytes b;
    for (uint32_t v : pixels)
        for (uint32_t i = 0; i < bytes_of(bpp); i++) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

// A map that shows everything inside `visible` at the same place.
class FlatMap final : public CRDPClientDesktopMap {
public:
    // The visible rectangle serves both as the client's area and as the limit for clipping.
    explicit FlatMap(CRDPRect visible) : CRDPClientDesktopMap(nullptr), m_visible(visible) {}
    void Update() override {}
    void InitClientRect(CRDPRect* out) override { *out = m_visible; }
    void ScreenClientArea(uint32_t, CRDPRect* out) override { *out = m_visible; }
    bool IsScreenShown(uint32_t screen) override { return screen == 0; }
    int Kind() override { return kIdentical; }
    // Despite the name nothing is clipped here: the rectangle comes back as it went in. Among the
    // rectangle conversions only ScreenToClientRectClipped cuts to the visible area and refuses
    // screens other than 0.
    bool ClipToMonitor(uint32_t, const CRDPRect& r, CRDPRect* out) override { return (*out = r), true; }
    bool ClientToScreenRect(uint32_t, const CRDPRect& r, CRDPRect* out) override { return (*out = r), true; }
    void ClientToScreenPoint(uint32_t*, int32_t*, int32_t*) override {}
    bool ScreenToClientRect(uint32_t, const CRDPRect& r, CRDPRect* out) override { return (*out = r), true; }
    void ScreenToClientPoint(uint32_t, int32_t*, int32_t*) override {}
    bool ScreenToClientRectClipped(uint32_t screen, const CRDPRect& r, CRDPRect* out) override {
        return screen == 0 && crdpRectIntersect(r, m_visible, out);
    }

private:
    CRDPRect m_visible;
};

}  // namespace

TEST(BmpCompress, StreamsOfSmallRows) {
    // The top byte of each colour is zero, so the same values can be used at 24 and at 32 bits.
    const uint32_t C = 0x00ABCDEF, A = 0x00112233, B = 0x00445566;
    Bytes uniform;
    // 128 pixels make a row of 512 bytes. As a run that length needs the extended count, 0x60
    // followed by 128 - 32 = 96.
    for (int i = 0; i < 128; i++) uniform.insert(uniform.end(), {0x01, 0x02, 0x03, 0x00});
    Bytes two = uniform;
    two.insert(two.end(), uniform.begin(), uniform.end());
    auto e = encode(two, 512, 128, 2, 32);
    // Bottom row first: one colour run, then the row above as a background run.
    EXPECT_EQ(e.data, (Bytes{0x60, 96, 0x01, 0x02, 0x03, 0x00, 0x00, 96}));
    EXPECT_TRUE(e.compressed);

    // A single black pixel costs one byte, 0xFE; the three equal pixels after it become colour run
    // 0x63 with the pixel low byte first.
    EXPECT_EQ(encode(row_of({0, C, C, C}), 16, 4, 1, 32).data, (Bytes{0xFE, 0x63, 0xEF, 0xCD, 0xAB, 0x00}));
    // A single pixel that is neither black nor white is written as a colour run of length 1.
    EXPECT_EQ(encode(row_of({5, C, C, C}), 16, 4, 1, 32).data, (Bytes{0x61, 5, 0, 0, 0, 0x63, 0xEF, 0xCD, 0xAB, 0x00}));
    // Three A B pairs become 0xE3 with both pixels, and the two C pixels 0x62 with one: 11 bytes
    // instead of 24.
    Bytes dither = row_of({A, B, A, B, A, B, C, C}, 24);
    auto d = encode(dither, 24, 8, 1, 24, true, false, 100);
    EXPECT_EQ(d.data, (Bytes{0xE3, 0x33, 0x22, 0x11, 0x66, 0x55, 0x44, 0x62, 0xEF, 0xCD, 0xAB}));

    // Three identical rows: a background run may not follow another, so the third
    // row is a colour run again.
    Bytes three = two;
    // After the background run of row two the decoder would XOR white into the first pixel of
    // another one. Repeating the colour costs 6 bytes, and the 1536 raw bytes still shrink to 14.
    three.insert(three.end(), uniform.begin(), uniform.end());
    EXPECT_EQ(encode(three, 512, 128, 3, 32).data,
              (Bytes{0x60, 96, 0x01, 0x02, 0x03, 0x00, 0x00, 96, 0x60, 96, 0x01, 0x02, 0x03, 0x00}));
}

TEST(BmpCompress, RawWhenNotSmallerAndLimits) {
    std::mt19937 rng(7);
    // Random pixels offer no runs worth coding, so the encoder has to fall back to the raw 64 * 64
    // * 3 = 12288 bytes.
    Bytes noise = make_picture(rng, 3, 64, 64, 24, 64 * 3);
    auto e = encode(noise, 64 * 3, 64, 64, 24);
    ASSERT_EQ(e.rc, 0);
    EXPECT_FALSE(e.compressed);
    EXPECT_EQ(e.data.size(), 12288u);
    // Raw rows are bottom-up.
    EXPECT_TRUE(std::equal(e.data.begin(), e.data.begin() + 192, noise.end() - 192));
    // A buffer too small for one row, and raw data that does not fit.
    EXPECT_EQ(encode(noise, 64 * 3, 64, 64, 24, true, true, 100).rc, -41);
    // 12000 bytes would hold 62 rows of 192, but without the partial flag it is the whole tile or
    // an error.
    EXPECT_EQ(encode(noise, 64 * 3, 64, 64, 24, true, false, 12000).rc, -41);
    // With the partial flag the encoder stops where the buffer ends: 4000 bytes hold at most 20
    // raw rows, and the result reports how many it took.
    auto partial = encode(noise, 64 * 3, 64, 64, 24, true, true, 4000);
    ASSERT_EQ(partial.rc, 0);
    EXPECT_LT(partial.rows, 64u);
    EXPECT_EQ(partial.data.size(), partial.rows * 192u);
    EXPECT_EQ(encode(noise, 64 * 3, 64, 64, 24, false).compressed, false);
}

TEST(BmpCompress, StripColumnsPadding) {
    // 130 x 3 in the strip layout: columns of 128 and 2 pixels, the second encoded 4 wide.
    const uint32_t w = 130, h = 3;
    Bytes bits(w * 4 * h);
    // Neighbouring values differ by 919 modulo 1000, so no two adjacent pixels of a row are equal.
    for (uint32_t i = 0; i < w * h; i++) put_pixel(&bits[i * 4], 4, i * 7919 % 1000);
    CRDPBitmapCompressed bm;
    bm.Compress(bits.data(), w * 4, w, h, 32, CRDP_LAYOUT_STRIP);
    const auto* m = bm.Method();
    ASSERT_EQ(m->ColumnCount(), 2u);
    ASSERT_EQ(m->TileCount(), 2u);
    uint8_t buf[CRDP_TILE_BUFFER];
    CRDPTileRecord t;
    uint32_t len;
    bool compressed;
    ASSERT_TRUE(m->OutputTile(1, 0, true, 32, buf, sizeof buf, &t, &len, &compressed));
    EXPECT_EQ(t.x, 128);
    EXPECT_EQ(t.width, 2);
    EXPECT_EQ(t.encodedWidth, 4);
    if (compressed) {
        // The stream is decoded 4 wide although the tile is 2 wide, because the padding pixels are
        // part of the encoded rows.
        auto rows = rle_decode(Bytes(buf, buf + len), 32, 4, h);
        ASSERT_TRUE(rows);
        EXPECT_EQ(*rows, expected_rows(bits, w * 4, 32, 128, 2, h, h));
    }
    // Raw rows are padded with zeroes instead.
    auto raw = encode(Bytes(bits.begin(), bits.end()), w * 4, 2, 1, 32, false);
    EXPECT_EQ(raw.e, 4u);
    // The two real pixels fill the first 8 bytes, and the two padding pixels the other 8.
    EXPECT_EQ(Bytes(raw.data.begin() + 8, raw.data.end()), Bytes(8, 0));
}

// Random tiles of every kind and depth decode back to their source.
TEST(BmpCompress, RandomTilesRoundTrip) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(42);
    for (int round = 0; round < 600; round++) {
        uint32_t bpp = std::array<uint32_t, 5>{8, 15, 16, 24, 32}[round % 5];
        int kind = int(rng() % 5);
        uint32_t w = 1 + rng() % 128, h = 1 + rng() % 90;
        // Up to 8 spare bytes at the end of each row make line differ from the pixel width, so
        // code that confuses the two is caught.
        uint32_t line = w * bytes_of(bpp) + rng() % 9;
        Bytes bits = make_picture(rng, kind, w, h, bpp, line);
        bool partial = rng() % 2;
        auto e = encode(bits, line, w, h, bpp, true, partial, 4096 + rng() % 12288);
        // A tile that does not fit its random buffer is a valid outcome, but only with this code.
        if (e.rc != 0) {
            EXPECT_EQ(e.rc, -41);
            continue;
        }
        // The expectation uses the rows actually encoded, not h, since a partial tile covers only
        // the bottom of the picture.
        std::vector<uint32_t> want = expected_rows(bits, line, bpp, 0, w, e.rows, h);
        if (!e.compressed) {
            EXPECT_EQ(e.data.size(), size_t(e.e) * e.rows * bytes_of(bpp));
            // Only the first w pixels are compared: raw padding is zero, while expected_rows
            // repeats the last pixel. The compressed branch can compare everything.
            for (uint32_t r = 0; r < e.rows; r++)
                for (uint32_t x = 0; x < w; x++)
                    ASSERT_EQ(get_pixel(&e.data[(size_t(r) * e.e + x) * bytes_of(bpp)], bytes_of(bpp)),
                              want[size_t(r) * e.e + x]);
            continue;
        }
        // Compression has to gain at least one byte; at equal size the raw form is expected.
        EXPECT_LT(e.data.size(), size_t(e.e) * e.rows * bytes_of(bpp));
        auto got = rle_decode(e.data, bpp, e.e, e.rows);
        ASSERT_TRUE(got) << "undecodable stream, round " << round;
        ASSERT_EQ(*got, want) << "round " << round << " kind " << kind << " bpp " << bpp << " " << w << "x" << h;
    }
}

// Whole bitmaps in both layouts: tiles cover every pixel once and come out right for
// clients of every depth, compressed or not.
TEST(BmpCompress, BitmapsForEveryClientDepth) {
    std::mt19937 rng(5);
    for (uint32_t srcBpp : {16u, 24u, 32u}) {
        for (uint32_t layout : {CRDP_LAYOUT_STRIP, CRDP_LAYOUT_GRID}) {
            // At 150 pixels or more there are always several strip columns, each at most 128 wide.
            uint32_t w = 150 + rng() % 200, h = 100 + rng() % 150, line = w * bytes_of(srcBpp);
            Bytes bits = make_picture(rng, int(rng() % 5), w, h, srcBpp, line);
            CRDPBitmapCompressed bm;
            bm.Compress(bits.data(), line, w, h, srcBpp, layout);
            ASSERT_FALSE(bm.IsEmpty());
            const auto* m = bm.Method();
            for (uint32_t clientBpp : {8u, 15u, 16u, 24u}) {
                // Clients without compression get the grid layout: strip tiles are too tall for them raw.
                for (bool accepts : {true, false}) {
                    if (!accepts && layout == CRDP_LAYOUT_STRIP) continue;
                    std::vector<int> covered(w * h);
                    uint32_t db = bytes_of(clientBpp);
                    for (uint32_t c = 0; c < m->ColumnCount(); c++)
                        for (uint32_t i = 0; i < m->MaxColumnTiles(); i++) {
                            uint8_t buf[CRDP_TILE_BUFFER];
                            CRDPTileRecord t;
                            uint32_t len;
                            bool compressed;
                            if (!m->OutputTile(c, i, accepts, clientBpp, buf, sizeof buf, &t, &len, &compressed))
                                continue;
                            ASSERT_LE(len, CRDP_TILE_MAX_OUTPUT);
                            if (!accepts) ASSERT_FALSE(compressed);
                            std::vector<uint32_t> pixels;
                            if (compressed) {
                                auto d = rle_decode(Bytes(buf, buf + len), clientBpp, t.encodedWidth, t.height);
                                ASSERT_TRUE(d);
                                pixels = *d;
                            } else {
                                ASSERT_EQ(len, uint32_t(t.encodedWidth) * t.height * db);
                                for (uint32_t k = 0; k < len / db; k++) pixels.push_back(get_pixel(buf + k * db, db));
                            }
                            for (uint32_t r = 0; r < t.height; r++)
                                for (uint32_t x = 0; x < t.width; x++) {
                                    // Output rows run bottom-up: in a tile at y = 64 of height 36,
                                    // r = 0 is source row 99.
                                    uint32_t sx = t.x + x, sy = t.y + t.height - 1 - r;
                                    covered[sy * w + sx]++;
                                    // The expected value comes from converting the single source
                                    // pixel, which keeps the check independent of tiles and runs.
                                    uint8_t conv[4] = {};
                                    uint32_t cb;
                                    crdpConvertPixels(&bits[sy * line + sx * bytes_of(srcBpp)], srcBpp, 1, conv,
                                                      clientBpp, &cb);
                                    ASSERT_EQ(pixels[r * t.encodedWidth + x], get_pixel(conv, db))
                                        << srcBpp << "->" << clientBpp << " layout " << layout;
                                }
                        }
                    // Counting the pixels hit exactly once catches both gaps and overlaps.
                    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), long(w) * h);
                }
            }
        }
    }
}

TEST(BmpCompress, GridTilesAtTheLimit) {
    std::mt19937 rng(9);
    Bytes noise = make_picture(rng, 3, 64, 64, 24, 192);
    CRDPBitmapCompressed bm;
    bm.Compress(noise.data(), 192, 64, 64, 24, CRDP_LAYOUT_GRID);
    uint8_t buf[CRDP_TILE_BUFFER];
    CRDPTileRecord t;
    uint32_t len;
    bool compressed;
    ASSERT_TRUE(bm.Method()->OutputTile(0, 0, true, 24, buf, sizeof buf, &t, &len, &compressed));
    EXPECT_FALSE(compressed);
    EXPECT_EQ(len, 12288u);
    EXPECT_FALSE(bm.Method()->OutputTile(0, 1, true, 24, buf, sizeof buf, &t, &len, &compressed));
    // The same noise at 32 bits is 16384 raw bytes: too much for any client unconverted.
    Bytes wide = make_picture(rng, 3, 64, 64, 32, 256);
    // The bitmap object is filled again, so Method() is fetched anew for each call instead of
    // being kept from before.
    bm.Compress(wide.data(), 256, 64, 64, 32, CRDP_LAYOUT_GRID);
    ASSERT_TRUE(bm.Method()->OutputTile(0, 0, false, 24, buf, sizeof buf, &t, &len, &compressed));
    EXPECT_EQ(len, 12288u);
    // A width of zero is accepted and leaves the bitmap empty.
    bm.Compress(wide.data(), 256, 0, 64, 32, CRDP_LAYOUT_STRIP);
    EXPECT_TRUE(bm.IsEmpty());
}

TEST(BmpOutput, FrameMarkersAndHiddenTiles) {
    Bytes bits(200 * 4 * 10, 0x40);
    CRDPBitmapCompressed two, one;
    two.Compress(bits.data(), 800, 200, 10, 32, CRDP_LAYOUT_STRIP);
    // This bitmap uses the first 100 pixels of each 200-pixel row; the line length stays 800
    // bytes.
    one.Compress(bits.data(), 800, 100, 10, 32, CRDP_LAYOUT_STRIP);
    ASSERT_EQ(two.Method()->TileCount(), 2u);
    ASSERT_EQ(one.Method()->TileCount(), 1u);

    StreamCapture cap;
    CRDPStream stream(&cap);
    FlatMap map({0, 0, 1024, 768});
    // The last flag is what differs from `hidden` below, whose output carries no frame markers
    // although its bitmap has two tiles.
    CRDPBitmapTarget target{&stream, &map, 24, true, true};
    EXPECT_EQ(bmpOutputBitmap(target, 0, two, 10, 20), 0);
    stream.Flush();
    auto u = cap.Updates();
    // A tile's block reserves room for the largest tile, so each tile is an update of its own.
    ASSERT_EQ(u.size(), 4u);
    EXPECT_EQ(u[0].first, 0x00);  // orders: the frame start
    EXPECT_EQ(u[0].second, (Bytes{1, 0, 0x36, 0, 0, 0, 0}));
    EXPECT_EQ(u[1].first, 0x01);
    EXPECT_EQ(u[2].first, 0x01);
    EXPECT_EQ(u[3].second, (Bytes{1, 0, 0x36, 1, 0, 0, 0}));
    // The body starts with two 16-bit fields, the second being the rectangle count, so the first
    // rectangle's header is at offset 4.
    const Bytes& bm = u[1].second;
    EXPECT_EQ(crdpGetU16(&bm[2]), 1);  // rectangles
    const uint8_t* h = &bm[4];
    EXPECT_EQ(crdpGetU16(h), 10);
    EXPECT_EQ(crdpGetU16(h + 2), 20);
    // Right and bottom are inclusive: 128 pixels from 10 end at 137, and 10 rows from 20 end at
    // 29.
    EXPECT_EQ(crdpGetU16(h + 4), 10 + 127);
    EXPECT_EQ(crdpGetU16(h + 6), 29);
    EXPECT_EQ(crdpGetU16(h + 8), 128);
    EXPECT_EQ(crdpGetU16(h + 12), 24);
    EXPECT_EQ(crdpGetU16(h + 14), 0x0401);
    EXPECT_EQ(crdpGetU16(&u[2].second[4]), 10 + 128);

    // Dropping the earlier runs makes Updates() show only what the next call sends.
    cap.runs.clear();
    EXPECT_EQ(bmpOutputBitmap(target, 0, one, 0, 0), 0);
    stream.Flush();
    ASSERT_EQ(cap.Updates().size(), 1u);  // no markers around a single tile

    cap.runs.clear();
    // Tile one spans x from 0 to 127 and is cut at 50; tile two starts at 128, outside the area.
    FlatMap corner({0, 0, 50, 50});
    CRDPBitmapTarget hidden{&stream, &corner, 24, true, false};
    EXPECT_EQ(bmpOutputBitmap(hidden, 0, two, 0, 0), 0);  // the first tile is cut, the second unseen
    stream.Flush();
    u = cap.Updates();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(crdpGetU16(&u[0].second[2]), 1);
    EXPECT_EQ(crdpGetU16(&u[0].second[4 + 4]), 49);  // destRight clipped to the visible area

    cap.runs.clear();
    EXPECT_EQ(bmpOutputBitmap(target, 1, two, 0, 0), 0);  // a screen the map does not show
    stream.Flush();
    for (auto& [code, payload] : cap.Updates()) EXPECT_EQ(code, 0x00);  // the two markers and no tile
}
