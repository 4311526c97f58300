/*
 * Translates between guest screen coordinates and the client's desktop, with one class for each
 * way of laying out screens. Create() picks the class from the client's data, InitClientRect()
 * works out the client's area, and Update() computes where each screen sits in it. The conversions
 * then only add or subtract the stored offsets, so Update() has to run again whenever a guest
 * screen changes size. Where a screen does not match the room it has, Update() also passes the
 * client's size to the server as a video mode hint.
 */
#include "crdpdmap.h"

#include "crdp.h"
#include "desktop.h"
#include "shadowbuffer.h"
#include "utils.h"
#include "wire.h"

#include <algorithm>
#include <new>

namespace {

// Where a screen of size w x h sits in an area: centred when smaller, else at the
// area's corner (cut at the right and bottom).
int32_t centre(int32_t areaStart, int32_t areaSize, int32_t size) {
    // For an area starting at 1920 and 1920 wide, a screen 1280 wide starts at 1920 + 640 / 2 =
    // 2240. A screen 2560 wide starts at 1920, so the offset never falls before the area.
    return size < areaSize ? areaStart + (areaSize - size) / 2 : areaStart;
}

CRDPRect moved(const CRDPRect& r, int32_t dx, int32_t dy) { return {r.x + dx, r.y + dy, r.width, r.height}; }

}  // namespace

CRDPRect CRDPClientDesktopMap::Surface(uint32_t screen) const {
    // Starts out zeroed, so without an owner the screen has no size and callers see width and
    // height 0.
    CRDPRect surface{};
    if (CRDPDesktop* owner = m_tp->Owner()) owner->Shadow().ScreenRect(screen, &surface);
    return surface;
}

uint32_t CRDPClientDesktopMap::ScreenCount() const {
    CRDPDesktop* owner = m_tp->Owner();
    return owner ? owner->Shadow().ScreenCount() : 0;
}

void CRDPClientDesktopMap::Hint(uint32_t width, uint32_t height, uint32_t screen) {
    if (CRDPDesktop* owner = m_tp->Owner()) owner->VideoModeHint(width, height, screen);
}

// The client's desktop is the chosen screen, point for point.
class CRDPClientDesktopMapIdentical final : public CRDPClientDesktopMap {
public:
    CRDPClientDesktopMapIdentical(CRDPTP* tp, uint32_t screen) : CRDPClientDesktopMap(tp), m_screen(screen) {}

    // Nothing to place: screen and client coordinates are the same, so there are no offsets to
    // keep.
    void Update() override {}
    void InitClientRect(CRDPRect* out) override {
        // Each dimension falls back on its own to the size the client announced when the screen
        // has none yet.
        CRDPRect surface = Surface(m_screen);
        const CRDPClientData& d = m_tp->Data();
        *out = {0, 0, surface.width ? surface.width : d.DesktopWidth(),
                surface.height ? surface.height : d.DesktopHeight()};
    }
    void ScreenClientArea(uint32_t screen, CRDPRect* out) override {
        *out = IsScreenShown(screen) ? CRDPRect{0, 0, m_clientRect.width, m_clientRect.height} : CRDPRect{};
    }
    bool IsScreenShown(uint32_t screen) override { return screen == m_screen; }
    int Kind() override { return kIdentical; }
    bool ClipToMonitor(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        return Copy(screen, rect, out);
    }
    bool ClientToScreenRect(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        return Copy(screen, rect, out);
    }
    // Only the screen number is filled in; the coordinates already are screen coordinates.
    void ClientToScreenPoint(uint32_t* screen, int32_t*, int32_t*) override { *screen = m_screen; }
    bool ScreenToClientRect(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        return Copy(screen, rect, out);
    }
    void ScreenToClientPoint(uint32_t, int32_t*, int32_t*) override {}
    // The one conversion of this class that cuts: the others pass a rectangle through unchanged,
    // even where it reaches beyond the client's area.
    bool ScreenToClientRectClipped(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        *out = {};
        return IsScreenShown(screen) && crdpRectIntersect(rect, {0, 0, m_clientRect.width, m_clientRect.height}, out);
    }

private:
    // For a screen that is not shown the result is emptied as well, so a caller that ignores the
    // return value gets a zero rectangle.
    bool Copy(uint32_t screen, const CRDPRect& rect, CRDPRect* out) {
        bool shown = IsScreenShown(screen);
        *out = shown ? rect : CRDPRect{};
        return shown;
    }

    uint32_t m_screen;
};

// The chosen screen centred in the client's own desktop size.
class CRDPClientDesktopMapSingleMon final : public CRDPClientDesktopMap {
public:
    CRDPClientDesktopMapSingleMon(CRDPTP* tp, uint32_t screen) : CRDPClientDesktopMap(tp), m_screen(screen) {}

    void Update() override {
        // A 1024 x 768 screen at the origin in a 1280 x 1024 desktop gets the offsets 128 and 128
        // and is placed at {128, 128, 1024, 768}. The client point (200, 150) is then the screen
        // point (72, 22).
        CRDPRect surface = Surface(m_screen);
        m_offsetX = centre(0, m_clientRect.width, surface.width);
        m_offsetY = centre(0, m_clientRect.height, surface.height);
        m_placed = moved(surface, m_offsetX, m_offsetY);
        // Compares sizes only. Once the guest has taken the client's size the offsets are 0 and no
        // further hint goes out.
        if (surface.width != m_clientRect.width || surface.height != m_clientRect.height)
            Hint(uint32_t(m_clientRect.width), uint32_t(m_clientRect.height), m_screen);
    }
    void InitClientRect(CRDPRect* out) override {
        *out = {0, 0, m_tp->Data().DesktopWidth(), m_tp->Data().DesktopHeight()};
    }
    void ScreenClientArea(uint32_t screen, CRDPRect* out) override {
        *out = IsScreenShown(screen) ? CRDPRect{0, 0, m_clientRect.width, m_clientRect.height} : CRDPRect{};
    }
    bool IsScreenShown(uint32_t screen) override { return screen == m_screen; }
    int Kind() override { return kSingleMonitor; }
    bool ClipToMonitor(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        // Passes the rectangle through without cutting it, unlike the multi-monitor version.
        bool shown = IsScreenShown(screen);
        *out = shown ? rect : CRDPRect{};
        return shown;
    }
    bool ClientToScreenRect(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        *out = {};
        // Cuts in client coordinates, against the placed picture, before moving back. A rectangle
        // lying wholly in the border around the picture gives false.
        if (!IsScreenShown(screen) || !crdpRectIntersect(rect, m_placed, out)) return false;
        *out = moved(*out, -m_offsetX, -m_offsetY);
        return true;
    }
    // Does not clamp: with an offset of 128 the client position 100 in the border becomes -28, so
    // the result may lie outside the screen.
    void ClientToScreenPoint(uint32_t* screen, int32_t* x, int32_t* y) override {
        *screen = m_screen;
        *x -= m_offsetX;
        *y -= m_offsetY;
    }
    bool ScreenToClientRect(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        // Only moves the rectangle. Output that must stay within the client's desktop goes through
        // ScreenToClientRectClipped().
        bool shown = IsScreenShown(screen);
        *out = shown ? moved(rect, m_offsetX, m_offsetY) : CRDPRect{};
        return shown;
    }
    void ScreenToClientPoint(uint32_t, int32_t* x, int32_t* y) override {
        *x += m_offsetX;
        *y += m_offsetY;
    }
    // A screen larger than the client's desktop is cut at the desktop's edges.
    bool ScreenToClientRectClipped(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        *out = {};
        CRDPRect visible;
        // Two cuts: first the part of the placed screen that the desktop can show, then the moved
        // rectangle against that part. The result is false when either of them is empty.
        return IsScreenShown(screen) && crdpRectIntersect(m_placed, m_clientRect, &visible) &&
               crdpRectIntersect(moved(rect, m_offsetX, m_offsetY), visible, out);
    }

private:
    uint32_t m_screen;
    int32_t m_offsetX = 0, m_offsetY = 0;
    CRDPRect m_placed{};
};

// One guest screen per client monitor: screen i on monitor i, centred in it.
class CRDPClientDesktopMapMultiMon final : public CRDPClientDesktopMap {
public:
    explicit CRDPClientDesktopMapMultiMon(CRDPTP* tp) : CRDPClientDesktopMap(tp) {}

    void Update() override {
        // Limited by whichever is fewer: with three monitors and two screens only 0 and 1 are
        // placed, and monitor 2 stays without a picture.
        uint32_t mapped = std::min(m_monitorCount, ScreenCount());
        for (uint32_t i = 0; i < mapped; i++) {
            CRDPRect surface = Surface(i);
            const CRDPRect& mon = m_monitors[i];
            // The offsets include the monitor's own position. On a monitor at {1920, 0, 1920,
            // 1080} a 1280 x 1024 screen gets the offsets 1920 + 320 = 2240 and 28.
            m_offsetX[i] = centre(mon.x, mon.width, surface.width);
            m_offsetY[i] = centre(mon.y, mon.height, surface.height);
            m_placed[i] = moved(surface, m_offsetX[i], m_offsetY[i]);
        }
        m_mapped = mapped;
        // The hints go out in a second pass, when all placements and m_mapped are already up to
        // date.
        for (uint32_t i = 0; i < mapped; i++) {
            const CRDPRect& mon = m_monitors[i];
            if (m_placed[i].width != mon.width || m_placed[i].height != mon.height)
                Hint(uint32_t(mon.width), uint32_t(mon.height), i);
        }
    }
    // Monitor definitions come as inclusive left, top, right, bottom.
    void InitClientRect(CRDPRect* out) override {
        const CRDPClientData& d = m_tp->Data();
        // Counted afresh on each call. Definitions that cannot be had are skipped without leaving
        // a gap, so a monitor's index here can be lower than its index in the client's data.
        m_monitorCount = 0;
        *out = {};
        for (uint32_t i = 0; i < d.MonitorCount(); i++) {
            const uint8_t* def = d.Monitor(i);
            if (!def) continue;
            CRDPReader in(def, CRDP_MONITOR_DEF_SIZE);
            uint32_t edge[4];
            for (uint32_t& e : edge) in.U32(&e);
            // Read as signed, since monitors to the left of or above the origin have negative
            // edges.
            auto left = int32_t(edge[0]), top = int32_t(edge[1]), right = int32_t(edge[2]), bottom = int32_t(edge[3]);
            // Inclusive edges need the + 1: left 0 and right 1919 give a width of 1920. The
            // difference is taken in 64 bits so that extreme edges cannot overflow before the
            // result is narrowed. The first monitor then starts the union by itself, which keeps
            // the zeroed rectangle out of it.
            CRDPRect r{left, top, int32_t(int64_t(right) - left + 1), int32_t(int64_t(bottom) - top + 1)};
            *out = m_monitorCount ? crdpRectUnion(*out, r) : r;
            m_monitors[m_monitorCount++] = r;
        }
    }
    void ScreenClientArea(uint32_t screen, CRDPRect* out) override {
        *out = IsScreenShown(screen) ? m_monitors[screen] : CRDPRect{};
    }
    bool IsScreenShown(uint32_t screen) override { return screen < m_monitorCount; }
    int Kind() override { return kMultiMonitor; }
    bool ClipToMonitor(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        *out = {};
        // The rectangle is in client coordinates, as are the monitors, so no offset is applied.
        return IsScreenShown(screen) && crdpRectIntersect(rect, m_monitors[screen], out);
    }
    // Screens between the mapped count and the monitor count have no placement: the
    // operations that need one answer false for them.
    bool ClientToScreenRect(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        *out = {};
        // Testing against the mapped count also keeps the index within the placements that
        // Update() filled in.
        if (screen >= m_mapped || !crdpRectIntersect(rect, m_placed[screen], out)) return false;
        *out = moved(*out, -m_offsetX[screen], -m_offsetY[screen]);
        return true;
    }
    void ClientToScreenPoint(uint32_t* screen, int32_t* x, int32_t* y) override {
        // The first monitor holding the point decides, and its offsets lead to the screen: with an
        // offset of 2240, x = 2500 becomes 260. A point on no mapped monitor leaves the screen and
        // both coordinates as the caller passed them.
        for (uint32_t i = 0; i < m_mapped; i++) {
            if (!crdpRectContains(m_monitors[i], *x, *y)) continue;
            *screen = i;
            *x -= m_offsetX[i];
            *y -= m_offsetY[i];
            return;
        }
    }
    bool ScreenToClientRect(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        *out = screen < m_mapped ? moved(rect, m_offsetX[screen], m_offsetY[screen]) : CRDPRect{};
        return screen < m_mapped;
    }
    void ScreenToClientPoint(uint32_t screen, int32_t* x, int32_t* y) override {
        if (screen >= m_mapped) return;
        *x += m_offsetX[screen];
        *y += m_offsetY[screen];
    }
    bool ScreenToClientRectClipped(uint32_t screen, const CRDPRect& rect, CRDPRect* out) override {
        *out = {};
        CRDPRect visible;
        // Cutting the placed screen to its monitor first keeps a screen larger than its monitor
        // from spilling onto the neighbouring one.
        return screen < m_mapped && crdpRectIntersect(m_placed[screen], m_monitors[screen], &visible) &&
               crdpRectIntersect(moved(rect, m_offsetX[screen], m_offsetY[screen]), visible, out);
    }

private:
    uint32_t m_monitorCount = 0;
    CRDPRect m_monitors[CRDP_MAX_MONITORS]{};
    // Stays 0 until the first Update(), so conversions that need a placement report false or
    // change nothing before then.
    uint32_t m_mapped = 0;
    CRDPRect m_placed[CRDP_MAX_MONITORS]{};
    int32_t m_offsetX[CRDP_MAX_MONITORS]{};
    int32_t m_offsetY[CRDP_MAX_MONITORS]{};
};

// On success the caller gets a map that is initialized but not yet updated; its offsets are still
// 0 until Update() is called. When memory runs out *out is left untouched.
int CRDPClientDesktopMap::Create(CRDPClientDesktopMap** out, CRDPTP* tp, uint32_t screen) {
    const CRDPClientData& d = tp->Data();
    CRDPClientDesktopMap* map;
    // Tested before the client type, so an rdesktop-like client that meets both conditions gets
    // the multi-monitor map too. One monitor alone is handled by the two single-screen maps.
    if ((d.EarlyCapabilityFlags() & 0x0040) && d.MonitorCount() > 1)
        map = new (std::nothrow) CRDPClientDesktopMapMultiMon(tp);
    else if (!tp->IsRdesktop())
        map = new (std::nothrow) CRDPClientDesktopMapSingleMon(tp, screen);
    else
        map = new (std::nothrow) CRDPClientDesktopMapIdentical(tp, screen);
    if (!map) return CRT_E_NO_MEMORY;
    map->Initialize();
    *out = map;
    return 0;
}
