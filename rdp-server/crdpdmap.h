// Client desktop maps: how the guest's screens appear on one client's desktop. A client
// that announced several monitors sees one guest screen per monitor (multi-monitor), a
// standard client sees its chosen screen centred in its own desktop size (single
// monitor), and an rdesktop-like client gets a desktop of exactly the screen's size
// (identical). The map answers the coordinate questions: the desktop size the Demand
// Active announces, which screen and point a mouse position means, where a guest
// rectangle lands on the client, and which size the client would like a screen to have.
// Guest rectangles and points are relative to their screen's surface (0, 0, w, h).
// One map per protocol object, created at logon on CRDP-IN and released with it; it is
// changed only on CRDP-IN while the client's use flags keep other threads out, and read
// by threads that hold one of the client's use flags.
#pragma once
#include "utils.h"

class CRDPTP;

class CRDPClientDesktopMap {
public:
    enum Kind { kIdentical = 0, kSingleMonitor = 1, kMultiMonitor = 2 };

    // Chooses the kind from what the client announced and fills the client rectangle.
    static int Create(CRDPClientDesktopMap** out, CRDPTP* tp, uint32_t screen);
    virtual ~CRDPClientDesktopMap() = default;

    // Recomputes the placement for the current screen sizes and hints the host at the
    // sizes the client would like.
    virtual void Update() = 0;
    virtual void InitClientRect(CRDPRect* out) = 0;
    virtual void ScreenClientArea(uint32_t screen, CRDPRect* out) = 0;
    virtual bool IsScreenShown(uint32_t screen) = 0;
    virtual int Kind() = 0;
    virtual bool ClipToMonitor(uint32_t screen, const CRDPRect& rect, CRDPRect* out) = 0;
    virtual bool ClientToScreenRect(uint32_t screen, const CRDPRect& rect, CRDPRect* out) = 0;
    // In: a client point with the client's own screen; out: the guest screen and point.
    virtual void ClientToScreenPoint(uint32_t* screen, int32_t* x, int32_t* y) = 0;
    virtual bool ScreenToClientRect(uint32_t screen, const CRDPRect& rect, CRDPRect* out) = 0;
    virtual void ScreenToClientPoint(uint32_t screen, int32_t* x, int32_t* y) = 0;
    virtual bool ScreenToClientRectClipped(uint32_t screen, const CRDPRect& rect, CRDPRect* out) = 0;

    // Fills the client desktop rectangle again (after a guest screen change).
    void Initialize() { InitClientRect(&m_clientRect); }
    const CRDPRect& ClientRect() const { return m_clientRect; }

protected:
    explicit CRDPClientDesktopMap(CRDPTP* tp) : m_tp(tp) {}
    void Hint(uint32_t width, uint32_t height, uint32_t screen);
    // The surface of a guest screen and the number of screens, from the server's
    // shadow buffer (empty without a server).
    CRDPRect Surface(uint32_t screen) const;
    uint32_t ScreenCount() const;

    CRDPTP* m_tp;
    CRDPRect m_clientRect{};
};
