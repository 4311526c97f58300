// Throughput and output size of the interleaved run-length tile encoder, with zlib at
// level 1 on the same bytes as the reference, over a fixed corpus of 64 x 64 tiles of
// interface, text, gradient and noise pictures at 16, 24 and 32 bits per pixel; and one
// whole 1024 x 768 interface screen through the strip layout.
#include "bmpcomp.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kTile = 64;
constexpr int kTilesPerKind = 48;
enum Kind { kInterface, kText, kGradient, kNoise };

uint32_t pack(uint8_t r, uint8_t g, uint8_t b, uint32_t bpp) {
    // Five, six and five bits: the grey 236, 236, 236 becomes 29, 59, 29, or 0xEF7D. The other
    // depths share one value, 0xECECEC, and differ only in how many bytes are written.
    if (bpp == 16) return uint32_t(r >> 3) << 11 | uint32_t(g >> 2) << 5 | b >> 3;
    return uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

// One picture of a kind, deterministic for its seed.
std::vector<uint8_t> picture(Kind kind, uint32_t w, uint32_t h, uint32_t bpp, uint32_t seed) {
    std::mt19937 rng(seed);
    uint32_t bytes = bpp / 8;
    std::vector<uint8_t> out(size_t(w) * h * bytes);
    auto colour = [&] { return pack(uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), bpp); };
    // The accent and the boxes are drawn from rng for every kind, before the pixels. An added or
    // moved draw changes the pictures, and with them the sizes measured.
    uint32_t face = pack(236, 236, 236, bpp), ink = pack(20, 20, 30, bpp), accent = colour();
    struct Box {
        uint32_t x, y, w, h, c;
    };
    std::vector<Box> boxes;
    // Boxes are 8 to 67 wide and 4 to 33 high and may overrun the picture; the loop below tests
    // only pixels inside it, so the excess is never written.
    for (int i = 0; i < 5; i++)
        boxes.push_back(
            {uint32_t(rng() % w), uint32_t(rng() % h), 8 + uint32_t(rng() % 60), 4 + uint32_t(rng() % 30), colour()});
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t v = 0;
            switch (kind) {
            case kInterface:
                v = face;
                // All boxes are tested without stopping, so the last one covering a pixel wins.
                // Its top and left edges are ink.
                for (const Box& b : boxes)
                    if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) v = x == b.x || y == b.y ? ink : b.c;
                // This row overrides the boxes: rows 23 and 47 of a 64-pixel tile.
                if (y % 24 == 23) v = accent;
                break;
            case kText: {
                // Lines of 7 x 12 glyph cells with strokes in them.
                uint32_t cx = x % 7, cy = y % 16;
                bool stroke = cy < 12 && cx < 6 && ((cx == (y / 16 + x / 7) % 5) || (cy % 5 == 0 && rng() % 3 == 0));
                v = stroke ? ink : face;
                break;
            }
            case kGradient:
                // Dividing by the size keeps each channel within a byte: at 64 x 64 red ends at 63
                // * 255 / 64 = 251 and blue at 126 * 127 / 128 = 125.
                v = pack(uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x + y) * 127 / (w + h)), bpp);
                break;
            case kNoise: v = colour(); break;
            }
            // The lowest byte goes first whatever the host's byte order, so 24 and 32 bits are
            // stored blue, green, red, with a zero fourth byte at 32.
            for (uint32_t b = 0; b < bytes; b++) out[(size_t(y) * w + x) * bytes + b] = uint8_t(v >> (8 * b));
        }
    return out;
}

const std::vector<std::vector<uint8_t>>& corpus(Kind kind, uint32_t bpp) {
    static std::array<std::vector<std::vector<uint8_t>>, 4 * 3> cache;
    // Depths 16, 24 and 32 map to 0, 1 and 2, so noise at 32 bits takes the last slot, 3 * 3 + 2 =
    // 11. Another depth would land in a wrong slot or outside the array.
    auto& tiles = cache[kind * 3 + (bpp / 8 - 2)];
    // Filled on first use, before the caller's timed loop. Seeds start at 1000 * kind, so no two
    // kinds share one, while every depth of a kind uses the same seeds.
    if (tiles.empty())
        for (int i = 0; i < kTilesPerKind; i++) tiles.push_back(picture(kind, kTile, kTile, bpp, 1000 * kind + i));
    return tiles;
}

void report(benchmark::State& state, size_t in, size_t out) {
    state.SetBytesProcessed(int64_t(in));
    // Output over input, so smaller is better and above 1 means the data grew.
    state.counters["ratio"] = in ? double(out) / double(in) : 0;
}

void BM_Rle(benchmark::State& state) {
    auto kind = Kind(state.range(0));
    auto bpp = uint32_t(state.range(1));
    const auto& tiles = corpus(kind, bpp);
    std::vector<uint8_t> out(CRDP_TILE_BUFFER);
    size_t in = 0, written = 0;
    for (auto _ : state)
        for (const auto& t : tiles) {
            uint32_t length, e, rows;
            bool compressed;
            bmpCompressTile(true, false, t.data(), kTile * bpp / 8, kTile, kTile, bpp, out.data(), uint32_t(out.size()),
                            &length, &compressed, &e, &rows);
            benchmark::DoNotOptimize(out.data());
            in += t.size();
            written += length;
        }
    report(state, in, written);
}

// One deflate stream for the run, reset per tile, so that the reference pays no
// allocation per tile either.
void BM_Zlib1(benchmark::State& state) {
    auto kind = Kind(state.range(0));
    auto bpp = uint32_t(state.range(1));
    const auto& tiles = corpus(kind, bpp);
    // Room for the worst case of the largest tile, 64 * 64 * 4 = 16,384 bytes, which lets a single
    // deflate call with Z_FINISH complete the stream.
    std::vector<uint8_t> out(compressBound(kTile * kTile * 4));
    z_stream z{};
    deflateInit(&z, 1);
    size_t in = 0, written = 0;
    for (auto _ : state)
        for (const auto& t : tiles) {
            // The reset also zeroes total_out, so the sum below adds each tile's own size.
            deflateReset(&z);
            z.next_in = const_cast<Bytef*>(t.data());
            z.avail_in = uInt(t.size());
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, Z_FINISH);
            benchmark::DoNotOptimize(out.data());
            in += t.size();
            written += z.total_out;
        }
    deflateEnd(&z);
    report(state, in, written);
}

// A whole screen as the output thread compresses it for the clients that take
// compressed bitmaps.
void BM_RleScreen(benchmark::State& state) {
    auto bpp = uint32_t(state.range(0));
    static const auto screen32 = picture(kInterface, 1024, 768, 32, 7);
    static const auto screen16 = picture(kInterface, 1024, 768, 16, 7);
    // Only 16 and 32 may be registered: any other depth would pick the 16-bit picture and read it
    // with the wrong row length.
    const auto& screen = bpp == 32 ? screen32 : screen16;
    size_t in = 0, written = 0;
    for (auto _ : state) {
        // A new object per iteration makes each one pay for the set-up as well as the tiles; m is
        // used only while bitmap lives.
        CRDPBitmapCompressed bitmap;
        bitmap.Compress(screen.data(), 1024 * bpp / 8, 1024, 768, bpp, CRDP_LAYOUT_STRIP);
        const auto* m = bitmap.Method();
        for (uint32_t c = 0; c < m->ColumnCount(); c++)
            for (uint32_t i = 0; i < m->MaxColumnTiles(); i++) {
                uint8_t buf[CRDP_TILE_BUFFER];
                CRDPTileRecord tile;
                uint32_t length;
                bool compressed;
                // A tile counts only when OutputTile returns true; length is not read otherwise.
                if (m->OutputTile(c, i, true, 24, buf, sizeof buf, &tile, &length, &compressed)) written += length;
            }
        in += screen.size();
    }
    report(state, in, written);
}

// Both tile benchmarks apply this one list, so each of the 12 pairs of kind and depth has a zlib
// row to set beside the encoder's.
void kinds(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kind", "bpp"});
    for (int kind : {kInterface, kText, kGradient, kNoise})
        for (int bpp : {16, 24, 32}) b->Args({kind, bpp});
}

}  // namespace

BENCHMARK(BM_Rle)->Apply(kinds);
BENCHMARK(BM_Zlib1)->Apply(kinds);
BENCHMARK(BM_RleScreen)->Arg(16)->Arg(32);
