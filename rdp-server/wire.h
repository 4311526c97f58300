// The plug-in's wire layer: every PDU byte it reads or writes goes through these types.
// CRDPReader is a cursor over the bytes of one PDU (or of a block inside one): a read
// that does not fit fails and moves nothing, and a length-prefixed block becomes a
// sub-reader that cannot see past its own end. CRDPWriter fills a buffer of fixed size
// forward: a write that does not fit fails, and the failure is sticky, so a builder
// writes everything and checks Ok() once at the end. Values are little-endian unless
// the name says BE. Neither type owns memory or takes a lock: each belongs to the
// thread that made it, for as long as the bytes under it live.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// Fixed-position access to a buffer whose size the caller has already made sure of.
inline uint16_t crdpGetU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t crdpGetU32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
inline uint16_t crdpGetU16BE(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void crdpPutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void crdpPutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Peer-supplied lengths are checked in 64-bit arithmetic so that no sum wraps.
inline bool crdpFits(uint64_t offset, uint64_t need, uint64_t available) {
    return offset <= available && need <= available - offset;
}

class CRDPReader {
public:
    CRDPReader() = default;
    CRDPReader(const uint8_t* data, size_t cb) : m_p(data), m_end(data + cb) {}

    size_t Left() const { return size_t(m_end - m_p); }
    bool HasLeft(uint64_t cb) const { return cb <= Left(); }
    bool Empty() const { return m_p == m_end; }
    // Where the next read starts; the bytes from there to the end are Left().
    const uint8_t* Cursor() const { return m_p; }

    bool U8(uint8_t* v) {
        return Fixed(1, v, [](const uint8_t* p) { return p[0]; });
    }
    bool U16(uint16_t* v) { return Fixed(2, v, crdpGetU16); }
    bool U32(uint32_t* v) { return Fixed(4, v, crdpGetU32); }
    bool U16BE(uint16_t* v) { return Fixed(2, v, crdpGetU16BE); }
    bool PeekU8(uint8_t* v) const { return HasLeft(1) && (*v = m_p[0], true); }
    bool Skip(uint64_t cb) {
        if (!HasLeft(cb)) return false;
        m_p += cb;
        return true;
    }
    // The next cb bytes in place.
    bool Bytes(uint64_t cb, const uint8_t** out) {
        if (!HasLeft(cb)) return false;
        *out = m_p;
        m_p += cb;
        return true;
    }
    bool Copy(void* out, uint64_t cb) {
        if (!HasLeft(cb)) return false;
        if (cb) memcpy(out, m_p, size_t(cb));
        m_p += cb;
        return true;
    }
    // The next cb bytes as a reader of their own.
    bool Sub(uint64_t cb, CRDPReader* out) {
        if (!HasLeft(cb)) return false;
        *out = CRDPReader(m_p, size_t(cb));
        m_p += cb;
        return true;
    }
    // Expects these exact bytes next.
    bool Expect(const void* bytes, size_t cb) {
        if (!HasLeft(cb) || memcmp(m_p, bytes, cb) != 0) return false;
        m_p += cb;
        return true;
    }

    // Moves past the first occurrence of the bytes; false (and no move) without one.
    bool SkipPast(const void* bytes, size_t cb) {
        auto* at = static_cast<const uint8_t*>(memmem(m_p, Left(), bytes, cb));
        if (!at) return false;
        m_p = at + cb;
        return true;
    }

    // A BER length: short form, or long form of one to four bytes.
    bool BerLength(uint32_t* length);
    // One BER element with that single-byte tag whose value the reader holds; the value
    // becomes *value.
    bool BerElement(uint8_t tag, CRDPReader* value);

private:
    template <typename T, typename F>
    bool Fixed(size_t cb, T* v, F get) {
        if (!HasLeft(cb)) return false;
        *v = T(get(m_p));
        m_p += cb;
        return true;
    }

    const uint8_t* m_p = nullptr;
    const uint8_t* m_end = nullptr;
};

class CRDPWriter {
public:
    CRDPWriter(uint8_t* data, size_t cb) : m_start(data), m_p(data), m_end(data ? data + cb : data) {}
    template <size_t N>
    explicit CRDPWriter(uint8_t (&buffer)[N]) : CRDPWriter(buffer, N) {}

    // True while every write so far fitted.
    bool Ok() const { return !m_failed; }
    // True when every write fitted and the buffer is exactly full.
    bool Full() const { return !m_failed && m_p == m_end; }
    size_t Length() const { return size_t(m_p - m_start); }
    size_t Room() const { return size_t(m_end - m_p); }
    const uint8_t* Data() const { return m_start; }
    // Where the next write goes, for code that fills room it asked for (Take).
    uint8_t* Position() const { return m_p; }

    CRDPWriter& U8(uint8_t v) {
        return Put(1, [v](uint8_t* p) { p[0] = v; });
    }
    CRDPWriter& U16(uint16_t v) {
        return Put(2, [v](uint8_t* p) { crdpPutU16(p, v); });
    }
    CRDPWriter& U32(uint32_t v) {
        return Put(4, [v](uint8_t* p) { crdpPutU32(p, v); });
    }
    CRDPWriter& U16BE(uint16_t v) {
        return Put(2, [v](uint8_t* p) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); });
    }
    CRDPWriter& Bytes(const void* data, size_t cb) {
        return Put(cb, [data, cb](uint8_t* p) {
            if (cb) memcpy(p, data, cb);
        });
    }
    CRDPWriter& Zero(size_t cb) {
        return Put(cb, [cb](uint8_t* p) { memset(p, 0, cb); });
    }
    // Claims cb bytes for the caller to fill; null (and the writer failed) when they do
    // not fit.
    uint8_t* Take(size_t cb) {
        uint8_t* at = m_p;
        Put(cb, [](uint8_t*) {});
        return m_failed ? nullptr : at;
    }
    // Drops what was written behind the first `length` bytes and forgets a failure: for
    // a producer that writes a unit (a row, an order) whole or not at all.
    void Rewind(size_t length) {
        if (length <= Length()) m_p = m_start + length;
        m_failed = false;
    }
    // Fills in a 16-bit field written earlier at that offset (a length known only later).
    void PatchU16(size_t offset, uint16_t v) {
        if (offset > Length() || Length() - offset < 2)
            m_failed = true;
        else if (!m_failed)
            crdpPutU16(m_start + offset, v);
    }
    // A BER length in the form the server sends: short below 128, else 0x82 and two bytes.
    CRDPWriter& BerLength(uint32_t length) {
        return length < 128 ? U8(uint8_t(length)) : U8(0x82).U16BE(uint16_t(length));
    }

private:
    template <typename F>
    CRDPWriter& Put(size_t cb, F write) {
        if (m_failed || cb > Room()) {
            m_failed = true;
            return *this;
        }
        write(m_p);
        m_p += cb;
        return *this;
    }

    uint8_t* m_start;
    uint8_t* m_p;
    uint8_t* m_end;
    bool m_failed = false;
};
