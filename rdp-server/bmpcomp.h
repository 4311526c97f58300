// Bitmap compression: a screen area taken from the shadow buffer is cut into tiles,
// each compressed once in its source depth with the interleaved run-length encoding of
// RDP bitmap updates (or kept raw when that is not smaller), and written for each
// client in the client's colour depth: passed through, transcoded order by order,
// decoded to raw pixels or converted. bmpOutputBitmap sends the tiles of one bitmap to
// one client as bitmap-update blocks.
// Everything here runs on CRDP-OUT; a compressed bitmap lives on that thread's stack
// for one update and is shared by the clients of that update only. No lock.
#pragma once
#include "utils.h"

#include <cstdint>

class CRDPClientDesktopMap;
class CRDPStream;

enum : uint32_t { CRDP_LAYOUT_STRIP = 0, CRDP_LAYOUT_GRID = 1 };
// Room a caller gives OutputTile, and the most a tile may take on the wire (a raw
// 64 x 64 tile at 24 bits per pixel).
constexpr uint32_t CRDP_TILE_BUFFER = 16384;
constexpr uint32_t CRDP_TILE_MAX_OUTPUT = 12288;
// The widest tile the encoder takes (the strip layout's columns are 128 pixels).
constexpr uint32_t CRDP_TILE_MAX_WIDTH = 256;

struct CRDPTileRecord {
    uint8_t* data;  // owned unless it lies in the inline pool
    uint16_t length;
    uint8_t compressed;
    uint16_t x, y;           // top-left corner within the bitmap
    uint16_t width, height;  // real pixel size
    uint16_t encodedWidth;   // width rounded up to a multiple of 4
};

// Encodes one tile, bottom row first. With partial rows allowed a full buffer cuts the
// tile to the rows that were complete (its bottom rows). Returns 0, or -41 when not
// even one row fits or raw data does not fit; -2 for a depth or width it cannot take.
int bmpCompressTile(bool compress, bool allowPartial, const uint8_t* topLeft, uint32_t lineSize, uint32_t width,
                    uint32_t height, uint32_t bitsPerPixel, uint8_t* out, uint32_t cbOut, uint32_t* length,
                    bool* compressed, uint32_t* encodedWidth, uint32_t* rows);

class CRDPBitmapCompressedMethod {
public:
    virtual ~CRDPBitmapCompressedMethod() = default;
    virtual bool IsEmpty() const = 0;
    // Replaces all tiles by those of the bitmap: bits point to the top-left pixel,
    // lines are lineSize bytes apart, top line first.
    virtual void Compress(const uint8_t* bits, uint32_t lineSize, uint32_t width, uint32_t height,
                          uint32_t bitsPerPixel, uint32_t layout) = 0;
    virtual uint32_t TileCount() const = 0;
    virtual uint32_t ColumnCount() const = 0;
    virtual uint32_t MaxColumnTiles() const = 0;
    // Writes one tile for a client; true when it was written and takes at most
    // CRDP_TILE_MAX_OUTPUT bytes. *tile receives the tile's record.
    virtual bool OutputTile(uint32_t column, uint32_t index, bool acceptsCompressed, uint32_t clientBpp,
                            uint8_t* buffer, uint32_t cbBuffer, CRDPTileRecord* tile, uint32_t* length,
                            bool* compressed) const = 0;
};

class CRDPBitmapCompressedRLE final : public CRDPBitmapCompressedMethod {
public:
    CRDPBitmapCompressedRLE() = default;
    ~CRDPBitmapCompressedRLE() override { FreeTiles(); }
    CRDPBitmapCompressedRLE(const CRDPBitmapCompressedRLE&) = delete;
    CRDPBitmapCompressedRLE& operator=(const CRDPBitmapCompressedRLE&) = delete;

    bool IsEmpty() const override;
    void Compress(const uint8_t* bits, uint32_t lineSize, uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                  uint32_t layout) override;
    uint32_t TileCount() const override;
    uint32_t ColumnCount() const override;
    uint32_t MaxColumnTiles() const override;
    bool OutputTile(uint32_t column, uint32_t index, bool acceptsCompressed, uint32_t clientBpp, uint8_t* buffer,
                    uint32_t cbBuffer, CRDPTileRecord* tile, uint32_t* length, bool* compressed) const override;
    void FreeTiles();

    static constexpr uint32_t kPoolSize = 12288;

private:
    struct Column;
    struct Table;
    bool CompressStrip(const uint8_t* bits, uint32_t lineSize, uint32_t width, uint32_t height);
    bool CompressGrid(const uint8_t* bits, uint32_t lineSize, uint32_t width, uint32_t height);
    bool AllocTable(uint32_t columns);
    bool AddTile(uint32_t column, const CRDPTileRecord& tile);
    const CRDPTileRecord* Tile(uint32_t column, uint32_t index) const;
    bool InPool(const uint8_t* p) const { return p >= m_pool && p < m_pool + kPoolSize; }

    uint8_t m_bitsPerPixel = 0;
    uint8_t m_bytesPerPixel = 0;
    Table* m_table = nullptr;
    uint16_t m_width = 0, m_height = 0;
    uint16_t m_lastColumnWidth = 0, m_lastRowHeight = 0;
    uint8_t m_pool[kPoolSize];
    uint16_t m_poolFill = 0;
};

// The holder the output thread keeps for one update: the method object, made on the
// first compression, and the layout of the last compression that gave tiles.
class CRDPBitmapCompressed {
public:
    CRDPBitmapCompressed() = default;
    ~CRDPBitmapCompressed() { delete m_method; }
    CRDPBitmapCompressed(const CRDPBitmapCompressed&) = delete;
    CRDPBitmapCompressed& operator=(const CRDPBitmapCompressed&) = delete;

    bool IsEmpty() const { return !m_method || m_method->IsEmpty(); }
    void Compress(const uint8_t* bits, uint32_t lineSize, uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                  uint32_t layout);
    const CRDPBitmapCompressedMethod* Method() const { return m_method; }
    uint32_t Layout() const { return m_layout; }

private:
    CRDPBitmapCompressedMethod* m_method = nullptr;
    uint32_t m_layout = CRDP_LAYOUT_STRIP;
};

// One client as the bitmap output sees it.
struct CRDPBitmapTarget {
    CRDPStream* stream;
    CRDPClientDesktopMap* map;
    uint8_t bitsPerPixel;
    bool acceptsCompressed;
    bool frameMarkers;
};

// Sends every tile of the bitmap, placed at (x, y) of the screen, through the client's
// desktop map; tiles the map does not show produce no bytes. Bitmaps of two tiles or
// more are bracketed by frame markers when the client takes them. Returns 0, or -37
// when the stream had no room for a block (the end marker still goes out).
int bmpOutputBitmap(const CRDPBitmapTarget& target, uint32_t screen, const CRDPBitmapCompressed& bitmap, int32_t x,
                    int32_t y);
