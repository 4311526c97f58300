/*
 * Cuts a bitmap into tiles, run-length encodes them and later writes them to clients as bitmap
 * blocks. bmpCompressTile encodes one tile bottom row first, or stores it raw when that saves
 * nothing; CompressStrip and CompressGrid collect the results in a table that owns the tile data.
 * bmpOutputBitmap walks that table for a client: OutputTile copies, transcodes or decodes a tile
 * to the client's depth, and put_tile adds the header. The encoder's orders and parse_order must
 * stay in step, since stored streams are read back when a client needs another depth or takes no
 * compressed data.
 */
#include "bmpcomp.h"

#include "crdpdmap.h"
#include "orders.h"
#include "pixels.h"
#include "stream.h"
#include "utils.h"
#include "wire.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr uint32_t kMaxRun = 65535;
constexpr uint32_t kStripWidth = 128;
constexpr uint32_t kGridSize = 64;

// Encoded rows are a multiple of 4 pixels wide: 61 becomes 64, and 64 stays.
uint32_t round4(uint32_t v) { return (v + 3) & ~3u; }

// Order codes of the interleaved run-length stream.
enum : uint8_t {
    kBackground = 0x00,
    kColourRun = 0x60,
    kColourImage = 0x80,
    kDithered = 0xE0,
    kMegaBackground = 0xF0,
    kMegaColourRun = 0xF3,
    kMegaColourImage = 0xF4,
    kMegaDithered = 0xF8,
    kWhite = 0xFD,
    kBlack = 0xFE,
};

// The three ways a length is written. For a background run, 31 fits in the code byte (0x1F), 32 to
// 287 take a second byte holding the length less 32, and 288 needs the mega code with 16 bits.
// Dithered runs have 4 length bits instead of 5, so their steps are at 16 and 272.
struct OrderForm {
    uint8_t code, mega;
    uint32_t shortMax, oneByteBase;
};
constexpr OrderForm kBackgroundForm{kBackground, kMegaBackground, 31, 32};
constexpr OrderForm kColourRunForm{kColourRun, kMegaColourRun, 31, 32};
constexpr OrderForm kImageForm{kColourImage, kMegaColourImage, 31, 32};
constexpr OrderForm kDitheredForm{kDithered, kMegaDithered, 15, 16};

// The encoder's output: the wire writer, with the headers of the run-length orders
// and pixel values of B bytes.
template <int B>
struct Writer {
    CRDPWriter& w;

    // n must be 1 to 65535: a 0 in the low bits announces the second length byte, and the mega
    // form holds 16 bits.
    bool header(const OrderForm& f, uint32_t n) {
        if (n <= f.shortMax)
            w.U8(uint8_t(f.code | n));
        else if (n < f.oneByteBase + 256)
            w.U8(f.code).U8(uint8_t(n - f.oneByteBase));
        else
            w.U8(f.mega).U16(uint16_t(n));
        return w.Ok();
    }
    bool pixels(const uint32_t* v, uint32_t n) {
        uint8_t* p = w.Take(size_t(n) * B);
        if (!p) return false;
        for (uint32_t i = 0; i < n; i++)
            for (int b = 0; b < B; b++) *p++ = uint8_t(v[i] >> (8 * b));
        return true;
    }
    bool image(const uint32_t* v, uint32_t n) { return header(kImageForm, n) && pixels(v, n); }
};

template <int B>
void load_row(const uint8_t* line, uint32_t width, uint32_t e, uint32_t* out) {
    for (uint32_t i = 0; i < width; i++) {
        uint32_t v = 0;
        for (int b = 0; b < B; b++) v |= uint32_t(line[i * B + b]) << (8 * b);
        out[i] = v;
    }
    // The padding repeats the last pixel so that a run at the right edge can go on through it; at
    // width 61, columns 61 to 63 copy column 60.
    for (uint32_t i = width; i < e; i++) out[i] = out[width - 1];
}

// An image of pixels whose neighbours differ: alternating pairs inside it become
// dithered runs, the rest colour images.
template <int B>
bool put_image(Writer<B>& w, const uint32_t* cur, uint32_t p, uint32_t q) {
    uint32_t count = q - p;
    // A lone pixel takes one byte when it is black and otherwise goes out as a run of 1, which
    // costs the same as an image of 1.
    if (count == 1) {
        if (cur[p] == 0) return w.w.U8(kBlack).Ok();
        return w.header(kColourRunForm, 1) && w.pixels(cur + p, 1);
    }
    // Two pairs are the shortest dithered run, so fewer than 4 pixels cannot hold one.
    if (count < 4) return w.image(cur + p, count);
    uint32_t start = p, n = p;
    while (n + 3 < q) {
        if (cur[n] != cur[n + 2] || cur[n + 1] != cur[n + 3]) {
            n++;
            continue;
        }
        uint32_t pairs = 2;
        // A B A B A B C starts with 2 pairs, finds the third at n + 4 and stops there, as no full
        // pair is left; C then goes out as an image of one pixel.
        while (n + 2 * pairs + 1 < q && pairs < kMaxRun && cur[n + 2 * pairs] == cur[n] &&
               cur[n + 2 * pairs + 1] == cur[n + 1])
            pairs++;
        if (n > start && !w.image(cur + start, n - start)) return false;
        if (!w.header(kDitheredForm, pairs) || !w.pixels(cur + n, 2)) return false;
        n += 2 * pairs;
        start = n;
    }
    return start >= q || w.image(cur + start, q - start);
}

// One row: runs never cross rows, and a background run never follows another, not
// even across a row boundary (a decoder inserts a foreground pixel there).
template <int B>
bool encode_row(Writer<B>& w, const uint32_t* cur, const uint32_t* prev, uint32_t e, bool* lastBackground) {
    uint32_t p = 0;
    while (p < e) {
        // After a background run the next order must be another kind, even if the row matches the
        // one before. With three equal rows whose first two pixels differ, the second is one run
        // of e, the third a single pixel and a run of e - 1.
        if (prev && !*lastBackground) {
            uint32_t n = 0;
            while (p + n < e && n < kMaxRun && cur[p + n] == prev[p + n]) n++;
            if (n) {
                if (!w.header(kBackgroundForm, n)) return false;
                p += n;
                *lastBackground = true;
                continue;
            }
        }
        *lastBackground = false;
        if (p + 1 < e && cur[p] == cur[p + 1]) {
            uint32_t n = 2;
            while (p + n < e && n < kMaxRun && cur[p + n] == cur[p]) n++;
            if (!w.header(kColourRunForm, n) || !w.pixels(cur + p, 1)) return false;
            p += n;
            continue;
        }
        // The image ends before a pixel that matches the row before or opens a run. Starting at p
        // + 1 takes at least one pixel, so the loop moves on.
        uint32_t q = p + 1;
        while (q < e && !(prev && cur[q] == prev[q]) && !(q + 1 < e && cur[q] == cur[q + 1])) q++;
        if (!put_image(w, cur, p, q)) return false;
        p = q;
    }
    return true;
}

// Encodes rows from the bottom up until done or the buffer is full; the rows that fit.
template <int B>
uint32_t encode_rows(const uint8_t* topLeft, uint32_t lineSize, uint32_t width, uint32_t height, uint32_t e,
                     uint8_t* out, uint32_t cbOut, uint32_t* length) {
    // Two buffers take turns as current and previous row, which saves a copy; width must not
    // exceed CRDP_TILE_MAX_WIDTH, which bmpCompressTile checks.
    uint32_t rowA[CRDP_TILE_MAX_WIDTH], rowB[CRDP_TILE_MAX_WIDTH];
    uint32_t* cur = rowA;
    uint32_t* prev = nullptr;
    CRDPWriter wire(out, cbOut);
    Writer<B> w{wire};
    bool lastBackground = false;
    uint32_t rows = 0;
    for (; rows < height; rows++) {
        load_row<B>(topLeft + size_t(height - 1 - rows) * lineSize, width, e, cur);
        size_t rowStart = wire.Length();
        if (!encode_row(w, cur, prev, e, &lastBackground)) {
            // A row that ran out of room is taken back whole, so the stream ends on a row boundary
            // and matches the count returned.
            wire.Rewind(rowStart);
            break;
        }
        prev = cur;
        cur = cur == rowA ? rowB : rowA;
    }
    *length = uint32_t(wire.Length());
    return rows;
}

uint32_t encode_rows_any(uint32_t bytes, const uint8_t* topLeft, uint32_t lineSize, uint32_t width, uint32_t height,
                         uint32_t e, uint8_t* out, uint32_t cbOut, uint32_t* length) {
    switch (bytes) {
    case 1: return encode_rows<1>(topLeft, lineSize, width, height, e, out, cbOut, length);
    case 2: return encode_rows<2>(topLeft, lineSize, width, height, e, out, cbOut, length);
    case 3: return encode_rows<3>(topLeft, lineSize, width, height, e, out, cbOut, length);
    default: return encode_rows<4>(topLeft, lineSize, width, height, e, out, cbOut, length);
    }
}

// One order of a stored stream: its header length, pixel count and meaning.
struct Order {
    enum Kind { kBg, kRun, kImage, kDither, kBlackPixel, kWhitePixel } kind;
    uint32_t header;  // bytes before the pixels
    uint32_t length;  // pixels (runs, images) or pairs (dithered runs)
    uint32_t pixels;  // pixel values that follow the header
};

// The order at the reader (which does not move); the orders the encoder writes,
// anything else is refused.
bool parse_order(CRDPReader in, Order* o) {
    uint8_t b;
    if (!in.U8(&b)) return false;
    // Low bits of 0 mean the length is in the next byte: 0x60 0x05 is a colour run of 5 + 32 = 37
    // pixels, while 0x65 is one of 5.
    auto regular = [&](Order::Kind kind, uint32_t mask, uint32_t base) {
        uint32_t n = b & mask;
        o->kind = kind;
        o->header = 1;
        if (n == 0) {
            uint8_t extra;
            if (!in.U8(&extra)) return false;
            n = extra + base;
            o->header = 2;
        }
        o->length = n;
        return true;
    };
    auto mega = [&](Order::Kind kind) {
        uint16_t n;
        if (!in.U16(&n)) return false;
        o->kind = kind;
        o->header = 3;
        o->length = n;
        return true;
    };
    bool ok;
    switch (b) {
    case kMegaBackground: ok = mega(Order::kBg); break;
    case kMegaColourRun: ok = mega(Order::kRun); break;
    case kMegaColourImage: ok = mega(Order::kImage); break;
    case kMegaDithered: ok = mega(Order::kDither); break;
    case kBlack: *o = {Order::kBlackPixel, 1, 1, 0}; return true;
    case kWhite: *o = {Order::kWhitePixel, 1, 1, 0}; return true;
    default:
        // Dithered codes keep 4 length bits, the others 5, hence the two masks. Codes 0x20 to 0x5F
        // and 0xA0 to 0xDF match nothing and are refused, as are the bytes from 0xF0 up that have
        // no case above.
        if ((b & 0xF0) == kDithered)
            ok = regular(Order::kDither, 0x0F, 16);
        else if ((b & 0xE0) == kBackground)
            ok = regular(Order::kBg, 0x1F, 32);
        else if ((b & 0xE0) == kColourRun)
            ok = regular(Order::kRun, 0x1F, 32);
        else if ((b & 0xE0) == kColourImage)
            ok = regular(Order::kImage, 0x1F, 32);
        else
            ok = false;
    }
    if (!ok) return false;
    // A run is followed by its one colour, a dithered run by its two, an image by a value for each
    // pixel; the other kinds carry none.
    o->pixels = o->kind == Order::kRun ? 1 : o->kind == Order::kDither ? 2 : o->kind == Order::kImage ? o->length : 0;
    return true;
}

// Takes the next order off the reader: its header and its pixel values.
bool next_order(CRDPReader& in, uint32_t bytesPerPixel, Order* o, const uint8_t** header, const uint8_t** pixels) {
    // parse_order works on a copy of the reader, so the header is taken again here to move past
    // it.
    return parse_order(in, o) && in.Bytes(o->header, header) && in.Bytes(uint64_t(o->pixels) * bytesPerPixel, pixels);
}

// Copies the stream with every pixel value converted to the client's depth.
bool transcode(const CRDPTileRecord& t, uint32_t from, uint32_t to, uint8_t* out, uint32_t cbOut, uint32_t* length) {
    uint32_t sb = crdpBytesPerPixel(from), db = crdpBytesPerPixel(to);
    CRDPReader in(t.data, t.length);
    CRDPWriter w(out, cbOut);
    while (!in.Empty()) {
        Order o;
        const uint8_t *header, *pixels;
        if (!next_order(in, sb, &o, &header, &pixels)) return false;
        // Headers can be copied as they stand because their lengths count pixels or pairs, not
        // bytes.
        w.Bytes(header, o.header);
        uint8_t* converted = w.Take(size_t(o.pixels) * db);
        if (!converted) return false;
        if (o.pixels) {
            uint32_t cb = 0;
            crdpConvertPixels(pixels, from, o.pixels, converted, to, &cb);
            if (!cb) return false;
        }
    }
    *length = uint32_t(w.Length());
    return true;
}

// Decodes the stream into raw rows of the client's depth, in stream order.
bool decode(const CRDPTileRecord& t, uint32_t from, uint32_t to, uint8_t* out, uint32_t cbOut, uint32_t* length) {
    uint32_t sb = crdpBytesPerPixel(from), db = crdpBytesPerPixel(to);
    uint32_t e = t.encodedWidth;
    size_t total = size_t(e) * t.height;
    if (total * db > cbOut) return false;
    PFNCRDPPIXELWRITE put = g_crdpPixelWriters[db - 1];
    // The reader is for the client's depth too: background runs copy pixels already written to
    // out, which need no second conversion.
    PFNCRDPPIXELREAD get = g_crdpPixelReaders[db - 1];
    size_t at = 0;
    auto value = [&](const uint8_t* src, uint32_t* v) {
        return crdpConvertPixel(crdpPixelRead(src, 0, from), from, to, v);
    };
    CRDPReader in(t.data, t.length);
    while (!in.Empty()) {
        Order o;
        const uint8_t *header, *p;
        if (!next_order(in, sb, &o, &header, &p)) return false;
        // A dithered run counts pairs, so 3 stands for 6 pixels.
        size_t count = o.kind == Order::kDither ? 2 * size_t(o.length) : o.length;
        if (at + count > total) return false;
        uint32_t a = 0, b = 0;
        if (o.pixels && !value(p, &a)) return false;
        if (o.kind == Order::kDither && !value(p + sb, &b)) return false;
        for (size_t i = 0; i < count; i++, at++) {
            uint32_t v = 0;
            switch (o.kind) {
            // The pixel e places back is the same column of the row before; in the first row there
            // is none, and the run stands for 0.
            case Order::kBg: v = at >= e ? get(out, uint32_t(at - e)) : 0; break;
            case Order::kRun: v = a; break;
            case Order::kImage:
                if (!value(p + i * sb, &v)) return false;
                break;
            case Order::kDither: v = i % 2 ? b : a; break;
            case Order::kBlackPixel: v = 0; break;
            case Order::kWhitePixel: v = 0xFFFFFFFFu; break;
            }
            put(out + at * db, v);
        }
    }
    // A stream that stops early leaves the rest as zeros, so the length is that of a full tile
    // either way.
    memset(out + at * db, 0, (total - at) * db);
    *length = uint32_t(total * db);
    return true;
}

}  // namespace

// Writes a tile bottom row first, compressed if that makes it smaller and raw otherwise. With
// allowPartial the result may cover just the bottom rows that fit, and the caller carries on above
// them by *rows; without it, a stream that does not reach the full height is dropped for a raw
// tile. Fails when not even one row can be encoded into the buffer, or when the raw rows do not
// fit.
int bmpCompressTile(bool compress, bool allowPartial, const uint8_t* topLeft, uint32_t lineSize, uint32_t width,
                    uint32_t height, uint32_t bitsPerPixel, uint8_t* out, uint32_t cbOut, uint32_t* length,
                    bool* compressed, uint32_t* encodedWidth, uint32_t* rows) {
    uint32_t bytes = crdpBytesPerPixel(bitsPerPixel);
    if (!bytes || width == 0 || height == 0 || width > CRDP_TILE_MAX_WIDTH) return CRT_E_INVALID_PARAMETER;
    uint32_t e = round4(width);
    *encodedWidth = e;
    auto raw_size = [&](uint32_t n) { return uint64_t(bytes) * e * n; };
    uint32_t rawRows = height;
    if (compress) {
        uint32_t cb = 0;
        uint32_t done = encode_rows_any(bytes, topLeft, lineSize, width, height, e, out, cbOut, &cb);
        if (done == 0) return CRT_E_BUFFER_OVERFLOW;
        if (done == height || allowPartial) {
            if (cb < raw_size(done)) {
                *length = cb;
                *compressed = true;
                *rows = done;
                return 0;
            }
            // These rows fit raw as well: cb did not exceed cbOut and is no smaller than their raw
            // size.
            rawRows = done;
        }
    }
    if (raw_size(rawRows) > cbOut) return CRT_E_BUFFER_OVERFLOW;
    uint8_t* w = out;
    // Raw rows are padded with zeros, unlike the repeated pixels of the encoder: width 61 at 2
    // bytes a pixel gives 6 bytes of padding.
    uint32_t pad = (e - width) * bytes;
    for (uint32_t r = 0; r < rawRows; r++) {
        memcpy(w, topLeft + size_t(height - 1 - r) * lineSize, size_t(width) * bytes);
        w += size_t(width) * bytes;
        memset(w, 0, pad);
        w += pad;
    }
    *length = uint32_t(w - out);
    *compressed = false;
    *rows = rawRows;
    return 0;
}

// The tile table: one allocation of a header and a column entry per column.
struct CRDPBitmapCompressedRLE::Column {
    uint16_t count;
    CRDPTileRecord* tiles;
};
struct CRDPBitmapCompressedRLE::Table {
    uint32_t total;
    uint16_t maxColumnTiles;
    uint16_t columnCount;
    Column columns[1];
};

bool CRDPBitmapCompressedRLE::IsEmpty() const { return !m_table || m_table->total == 0; }
uint32_t CRDPBitmapCompressedRLE::TileCount() const { return m_table ? m_table->total : 0; }
uint32_t CRDPBitmapCompressedRLE::ColumnCount() const { return m_table ? m_table->columnCount : 0; }
uint32_t CRDPBitmapCompressedRLE::MaxColumnTiles() const { return m_table ? m_table->maxColumnTiles : 0; }

// Tile data lies in the pool or in its own allocation, and InPool decides which is freed.
// Resetting the fill hands the whole pool back, so tile records taken earlier must not be used
// after this.
void CRDPBitmapCompressedRLE::FreeTiles() {
    if (m_table) {
        for (uint32_t c = 0; c < m_table->columnCount; c++) {
            Column& col = m_table->columns[c];
            for (uint32_t i = 0; i < col.count; i++)
                if (!InPool(col.tiles[i].data)) CrtMemFree(col.tiles[i].data);
            CrtMemFree(col.tiles);
        }
        CrtMemFree(m_table);
        m_table = nullptr;
    }
    m_poolFill = 0;
}

bool CRDPBitmapCompressedRLE::AllocTable(uint32_t columns) {
    size_t cb = offsetof(Table, columns) + sizeof(Column) * std::max<size_t>(columns, 1);
    m_table = static_cast<Table*>(CrtMemAllocZTag(cb, CRT_MEM_TAG));
    if (!m_table) return false;
    m_table->columnCount = uint16_t(columns);
    return true;
}

// Adds a record at the end of its column and, on success, takes over tile.data; on failure the old
// array stays valid and the data remains the caller's to free.
bool CRDPBitmapCompressedRLE::AddTile(uint32_t column, const CRDPTileRecord& tile) {
    Column& col = m_table->columns[column];
    auto* tiles = static_cast<CRDPTileRecord*>(
        CrtMemReallocTag(col.tiles, sizeof(CRDPTileRecord) * (size_t(col.count) + 1), CRT_MEM_TAG));
    if (!tiles) return false;
    col.tiles = tiles;
    col.tiles[col.count++] = tile;
    m_table->total++;
    m_table->maxColumnTiles = std::max(m_table->maxColumnTiles, col.count);
    return true;
}

const CRDPTileRecord* CRDPBitmapCompressedRLE::Tile(uint32_t column, uint32_t index) const {
    if (!m_table || column >= m_table->columnCount || index >= m_table->columns[column].count) return nullptr;
    return &m_table->columns[column].tiles[index];
}

// Replaces the former tiles. A strip attempt that fails is cleared and the bitmap is cut as a
// grid; if that fails too, the table is gone and IsEmpty tells the caller.
void CRDPBitmapCompressedRLE::Compress(const uint8_t* bits, uint32_t lineSize, uint32_t width, uint32_t height,
                                       uint32_t bitsPerPixel, uint32_t layout) {
    FreeTiles();
    m_bitsPerPixel = uint8_t(bitsPerPixel);
    m_bytesPerPixel = uint8_t(crdpBytesPerPixel(bitsPerPixel));
    m_width = uint16_t(width);
    m_height = uint16_t(height);
    // Tile records hold 16-bit positions and sizes, hence the limit; a bitmap refused here is left
    // empty.
    if (!m_bytesPerPixel || width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF) return;
    if (layout == CRDP_LAYOUT_STRIP && CompressStrip(bits, lineSize, width, height)) return;
    FreeTiles();
    if (!CompressGrid(bits, lineSize, width, height)) FreeTiles();
}

// Columns 128 pixels wide, cut from the bottom up into tiles as tall as the buffer
// allows; index 0 of a column is its bottom tile.
bool CRDPBitmapCompressedRLE::CompressStrip(const uint8_t* bits, uint32_t lineSize, uint32_t width, uint32_t height) {
    uint32_t columns = (width + kStripWidth - 1) / kStripWidth;
    if (!AllocTable(columns)) return false;
    static const uint32_t kBufferSizes[4] = {4096, 8192, 12288, 12288};
    uint32_t bufferSize = kBufferSizes[m_bytesPerPixel - 1];
    for (uint32_t c = 0; c < columns; c++) {
        uint32_t w = std::min(width - c * kStripWidth, kStripWidth);
        // The number of rows tried at once falls as the column widens: 32000 / 384 = 83 for a full
        // column, 32000 / 132 = 242 for one of 44 pixels.
        uint32_t candidate = 32000 / (3 * round4(w));
        const uint8_t* columnBits = bits + size_t(c) * kStripWidth * m_bytesPerPixel;
        for (uint32_t remaining = height; remaining > 0;) {
            uint32_t h = std::min(remaining, candidate);
            auto* buffer = static_cast<uint8_t*>(CrtMemAllocTag(bufferSize, CRT_MEM_TAG));
            if (!buffer) return false;
            uint32_t length, e, rows;
            bool compressed;
            // The window is the lowest h rows still open. With 200 rows left and h = 83 it starts
            // at row 117; if 60 rows fit, the tile lies at row 140 and 140 rows remain.
            int rc = bmpCompressTile(true, true, columnBits + size_t(remaining - h) * lineSize, lineSize, w, h,
                                     m_bitsPerPixel, buffer, bufferSize, &length, &compressed, &e, &rows);
            if (rc < 0) {
                CrtMemFree(buffer);
                return false;
            }
            if (auto* shrunk = static_cast<uint8_t*>(CrtMemReallocTag(buffer, std::max(length, 1u), CRT_MEM_TAG)))
                buffer = shrunk;
            CRDPTileRecord tile{buffer,
                                uint16_t(length),
                                uint8_t(compressed),
                                uint16_t(c * kStripWidth),
                                uint16_t(remaining - rows),
                                uint16_t(w),
                                uint16_t(rows),
                                uint16_t(e)};
            if (!AddTile(c, tile)) {
                CrtMemFree(buffer);
                return false;
            }
            // At least one row was taken, or bmpCompressTile would have failed, so the loop ends.
            remaining -= rows;
        }
    }
    return true;
}

// Tiles of 64 x 64 (the last column and row smaller); index 0 of a column is its top
// tile. Tile data goes into the inline pool while it fits.
bool CRDPBitmapCompressedRLE::CompressGrid(const uint8_t* bits, uint32_t lineSize, uint32_t width, uint32_t height) {
    uint32_t columns = (width + kGridSize - 1) / kGridSize, rowCount = (height + kGridSize - 1) / kGridSize;
    // A remainder of 0 means the last column is a full 64, not empty; 130 pixels give a last
    // column of 2.
    m_lastColumnWidth = uint16_t(width % kGridSize ? width % kGridSize : kGridSize);
    m_lastRowHeight = uint16_t(height % kGridSize ? height % kGridSize : kGridSize);
    if (!AllocTable(columns)) return false;
    uint8_t scratch[CRDP_TILE_BUFFER];
    for (uint32_t c = 0; c < columns; c++) {
        uint32_t w = c + 1 == columns ? m_lastColumnWidth : kGridSize;
        for (uint32_t r = 0; r < rowCount; r++) {
            uint32_t h = r + 1 == rowCount ? m_lastRowHeight : kGridSize;
            const uint8_t* topLeft = bits + size_t(r) * kGridSize * lineSize + size_t(c) * kGridSize * m_bytesPerPixel;
            uint32_t length, e, rows;
            bool compressed;
            // Partial tiles are not allowed here because the grid fixes the rows of a tile: what
            // does not fit compressed is stored raw.
            if (bmpCompressTile(true, false, topLeft, lineSize, w, h, m_bitsPerPixel, scratch, sizeof scratch, &length,
                                &compressed, &e, &rows) < 0)
                return false;
            uint8_t* data;
            // Pool space is handed out from the front and not returned singly; a tile that does
            // not fit gets its own allocation, and a later, smaller one may still use the pool.
            if (kPoolSize - m_poolFill > length) {
                data = m_pool + m_poolFill;
                m_poolFill = uint16_t(m_poolFill + length);
            } else if (!(data = static_cast<uint8_t*>(CrtMemAllocTag(std::max(length, 1u), CRT_MEM_TAG)))) {
                return false;
            }
            memcpy(data, scratch, length);
            CRDPTileRecord tile{
                data,        uint16_t(length), uint8_t(compressed), uint16_t(c * kGridSize), uint16_t(r * kGridSize),
                uint16_t(w), uint16_t(rows),   uint16_t(e)};
            if (!AddTile(c, tile)) {
                if (!InPool(data)) CrtMemFree(data);
                return false;
            }
        }
    }
    return true;
}

// Writes a stored tile at the client's depth, compressed if the client takes it, and gives its
// place and size in *tileOut. On false the buffer may hold part of a tile and must not be sent.
bool CRDPBitmapCompressedRLE::OutputTile(uint32_t column, uint32_t index, bool acceptsCompressed, uint32_t clientBpp,
                                         uint8_t* buffer, uint32_t cbBuffer, CRDPTileRecord* tileOut, uint32_t* length,
                                         bool* compressed) const {
    const CRDPTileRecord* tile = Tile(column, index);
    if (!tile || !crdpBytesPerPixel(clientBpp)) return false;
    *tileOut = *tile;
    bool sameDepth = clientBpp == m_bitsPerPixel;
    bool ok;
    *compressed = false;
    if (tile->compressed && acceptsCompressed) {
        *compressed = true;
        if (sameDepth) {
            *length = tile->length;
            ok = tile->length <= cbBuffer;
            if (ok) memcpy(buffer, tile->data, tile->length);
        } else {
            // Converting the values keeps the compression; if the result is too long, the tile is
            // decoded to raw pixels below, over what was written.
            ok = transcode(*tile, m_bitsPerPixel, clientBpp, buffer, cbBuffer, length) &&
                 *length <= CRDP_TILE_MAX_OUTPUT;
        }
        if (ok) return true;
        *compressed = false;
    }
    if (tile->compressed) {
        ok = decode(*tile, m_bitsPerPixel, clientBpp, buffer, cbBuffer, length);
    } else if (sameDepth) {
        *length = tile->length;
        ok = tile->length <= cbBuffer;
        if (ok) memcpy(buffer, tile->data, tile->length);
    } else {
        uint32_t pixels = uint32_t(tile->encodedWidth) * tile->height;
        ok = uint64_t(pixels) * crdpBytesPerPixel(clientBpp) <= cbBuffer;
        if (ok) crdpConvertPixels(tile->data, m_bitsPerPixel, pixels, buffer, clientBpp, length);
        ok = ok && *length;
    }
    return ok && *length <= CRDP_TILE_MAX_OUTPUT;
}

void CRDPBitmapCompressed::Compress(const uint8_t* bits, uint32_t lineSize, uint32_t width, uint32_t height,
                                    uint32_t bitsPerPixel, uint32_t layout) {
    // The method is made on first use and kept for later bitmaps. Without memory there is none,
    // and bmpOutputBitmap then sends nothing.
    if (!m_method) m_method = new (std::nothrow) CRDPBitmapCompressedRLE;
    if (!m_method) return;
    m_method->Compress(bits, lineSize, width, height, bitsPerPixel, layout);
    if (!m_method->IsEmpty()) m_layout = layout;
}

namespace {

constexpr uint32_t kBitmapHeader = 18;
constexpr uint16_t kBitmapBlockRoom = kBitmapHeader + CRDP_TILE_BUFFER;
constexpr uint16_t kCompressedFlags = 0x0401;  // BITMAP_COMPRESSION | NO_BITMAP_COMPRESSION_HDR

// Writes one tile into its block; false when the map does not show it or it was
// not written.
bool put_tile(const CRDPBitmapTarget& t, uint32_t screen, const CRDPBitmapCompressedMethod& m, uint32_t column,
              uint32_t index, int32_t x, int32_t y, uint8_t* block, uint32_t* written) {
    CRDPTileRecord tile;
    uint32_t length;
    bool compressed;
    // The pixels go in behind the room for the header, which is written afterwards because it
    // needs their length.
    if (!m.OutputTile(column, index, t.acceptsCompressed, t.bitsPerPixel, block + kBitmapHeader, CRDP_TILE_BUFFER,
                      &tile, &length, &compressed))
        return false;
    CRDPRect mapped;
    CRDPRect rect{x + tile.x, y + tile.y, tile.width, tile.height};
    // A tile the map does not show on this client returns here with *written untouched, so its
    // block ends with 0 bytes.
    if (!t.map || !t.map->ScreenToClientRectClipped(screen, rect, &mapped)) return false;
    CRDPWriter w(block, kBitmapHeader);
    w.U16(uint16_t(mapped.x)).U16(uint16_t(mapped.y));
    // The right and bottom edges are inclusive: 64 pixels from 128 end at 191.
    w.U16(uint16_t(mapped.x + mapped.width - 1)).U16(uint16_t(mapped.y + mapped.height - 1));
    // The bitmap width includes the padding while the rectangle above does not: a tile 61 wide is
    // sent as 64 pixels for 61 columns.
    w.U16(tile.encodedWidth).U16(tile.height).U16(t.bitsPerPixel).U16(compressed ? kCompressedFlags : 0);
    w.U16(uint16_t(length));
    *written = kBitmapHeader + length;
    return w.Full();
}

}  // namespace

// Sends the tiles row by row across the columns. A bitmap without tiles counts as success and
// sends nothing; a block that cannot be begun ends the output with an error.
int bmpOutputBitmap(const CRDPBitmapTarget& t, uint32_t screen, const CRDPBitmapCompressed& bitmap, int32_t x,
                    int32_t y) {
    const CRDPBitmapCompressedMethod* m = bitmap.Method();
    if (!m || m->IsEmpty()) return 0;
    bool markers = t.frameMarkers && m->TileCount() >= 2;
    if (markers) ordersOutputFrameMarker(t.stream, CRDP_FRAME_START);
    int rc = 0;
    uint32_t depth = m->MaxColumnTiles(), columns = m->ColumnCount();
    for (uint32_t k = 0; k < depth && rc == 0; k++) {
        // Both layouts go out from the top down: a strip column is numbered from its bottom, so it
        // is walked backwards. With a depth of 5, a strip column of 3 has no tile for the first
        // two steps.
        uint32_t index = bitmap.Layout() == CRDP_LAYOUT_GRID ? k : depth - 1 - k;
        for (uint32_t c = 0; c < columns; c++) {
            uint8_t* block = t.stream->BeginBlock(CRDP_BLOCK_BITMAP, kBitmapBlockRoom);
            if (!block) {
                rc = CRT_E_NOT_SUPPORTED;
                break;
            }
            uint32_t written = 0;
            put_tile(t, screen, *m, c, index, x, y, block, &written);
            t.stream->EndBlock(block, written);
        }
    }
    // Also reached after an error, so a start marker is still followed by its end marker.
    if (markers) ordersOutputFrameMarker(t.stream, CRDP_FRAME_END);
    return rc;
}
