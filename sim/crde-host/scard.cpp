/*
 * Drives the plug-in's smart card interface from text commands and reports the answers as JSON.
 * Attach exchanges the function tables; Command then parses one command into a fixed-layout record
 * and sends it under a fresh request number. The answer comes separately through OnResponse, which
 * prints that number again and has Decode read the result record. Contexts and handles are printed
 * in the same text form that commands accept, so an answer can be fed into the next command. The
 * protocol of each successful connect is kept under m_lock, shared between callbacks and commands,
 * and serves as the default for transmit.
 */
#include "scard.h"

#include "hex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <vector>

using nlohmann::ordered_json;

namespace {

// The host's records of the interface: natural alignment, pointers of 8 bytes.
struct Context {
    // The number of valid bytes in the array, at most 16 when parsed from a command; the rest are
    // zero.
    uint32_t cb;
    uint8_t bytes[16];
};
// A card handle carries the context it belongs to, followed by its own length and bytes.
struct Handle {
    Context context;
    uint32_t cb;
    uint8_t bytes[16];
};
struct EstablishParams {
    uint32_t client, device;
};
struct ReaderParams {
    const char* name;
    uint32_t currentState;
};
constexpr uint32_t kRecordReaders = 10;
// The reader array has a fixed size inside the record, while count holds the number of readers the
// command named.
struct GetStatusChangeParams {
    Context context;
    uint32_t timeout, count;
    ReaderParams readers[kRecordReaders];
};
struct ConnectParams {
    Context context;
    const char* reader;
    uint32_t share, protocols;
};
struct DispositionParams {
    Handle handle;
    uint32_t disposition;
};
// pciLength counts the two 4-byte words protocol and pciLength as well as the extra bytes, so 8
// means no extra bytes.
struct TransmitParams {
    Handle handle;
    uint32_t protocol, pciLength;
    uint8_t pciExtra[1024];
    uint32_t cbSend;
    const uint8_t* send;
    uint32_t cbRecv;
};
struct ControlParams {
    Handle handle;
    uint32_t code, cbIn;
    const uint8_t* in;
    uint32_t cbOut;
};
struct GetAttribParams {
    Handle handle;
    uint32_t id, cb;
};

struct EstablishResult {
    int32_t rc;
    Context context;
};
// Decode follows only names[0], which it reads as the start of one multi-string.
struct ListReadersResult {
    int32_t rc;
    uint32_t present;
    const char* names[10];
};
struct ReaderResult {
    uint32_t currentState, eventState, cbAtr;
    uint8_t atr[36];
};
struct GetStatusChangeResult {
    int32_t rc;
    uint32_t count;
    ReaderResult readers[10];
};
struct ConnectResult {
    int32_t rc;
    Handle handle;
    uint32_t protocol;
};
struct StatusResult {
    int32_t rc;
    const char* names;
    uint32_t state, protocol, cbAtr;
    uint8_t atr[32];
    uint32_t zero;
};
struct TransmitResult {
    int32_t rc;
    uint32_t protocol, pciLength;
    uint8_t pciExtra[1024];
    uint32_t cbRecv;
    const uint8_t* recv;
};
struct DataResult {
    int32_t rc;
    uint32_t cb;
    const uint8_t* data;
};
// Results are read by casting the plug-in's pointer, so a changed field or padding would shift
// everything after it. TransmitResult, for example, has 12 + 1024 + 4 = 1040 bytes before its
// pointer, which makes 1048.
static_assert(sizeof(Context) == 20 && sizeof(Handle) == 40);
static_assert(sizeof(EstablishResult) == 24 && sizeof(ListReadersResult) == 88);
static_assert(sizeof(GetStatusChangeResult) == 488 && sizeof(ConnectResult) == 48 && sizeof(StatusResult) == 64);
static_assert(sizeof(TransmitResult) == 1048 && sizeof(DataResult) == 16);

// Command sends these codes with a request, and Decode uses them to choose the layout of the
// result.
enum : uint32_t {
    kEstablish = 1,
    kListReaders = 2,
    kRelease = 3,
    kGetStatusChange = 4,
    kCancel = 5,
    kConnect = 6,
    kDisconnect = 8,
    kStatus = 12,
    kTransmit = 13,
    kControl = 14,
    kGetAttrib = 15,
};

using RequestFn = int (*)(void* server, void* request, uint32_t function, const void* params);

// Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so 010 is 8. A minus sign is
// refused first because strtoull would turn it into a large positive value. Trailing characters
// and values above 32 bits fail too.
bool number(const std::string& word, uint32_t* out) {
    if (word.empty() || word[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(word.c_str(), &end, 0);
    if (errno || *end || v > UINT32_MAX) return false;
    *out = uint32_t(v);
    return true;
}

// A dash stands for an empty context of length 0; more than 16 bytes are refused rather than cut.
bool context_of(const std::string& text, Context* out) {
    std::vector<uint8_t> bytes;
    if (text != "-" && (!parse_hex(text, &bytes) || bytes.size() > sizeof out->bytes)) return false;
    *out = {uint32_t(bytes.size()), {}};
    if (!bytes.empty()) memcpy(out->bytes, bytes.data(), bytes.size());
    return true;
}

// Takes context and handle joined by a colon, where either side may be a dash. The handle's own
// part is parsed into a Context because both have the same length limit and layout.
bool handle_of(const std::string& text, Handle* out) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    Context handle;
    if (!context_of(text.substr(0, colon), &out->context) || !context_of(text.substr(colon + 1), &handle)) return false;
    out->cb = handle.cb;
    memcpy(out->bytes, handle.bytes, sizeof out->bytes);
    return true;
}

std::string hex_or_dash(const uint8_t* bytes, uint32_t cb) { return cb ? to_hex(bytes, cb) : "-"; }
// The length may come from the plug-in, so it is capped at the size of the array before reading.
std::string context_text(const Context& c) { return hex_or_dash(c.bytes, std::min<uint32_t>(c.cb, 16)); }
std::string handle_text(const Handle& h) {
    return context_text(h.context) + ":" + hex_or_dash(h.bytes, std::min<uint32_t>(h.cb, 16));
}

// The strings of a multi-string: each NUL-terminated, an empty one ends the list.
ordered_json names_of(const char* multi) {
    ordered_json names = ordered_json::array();
    // Steps over each string and its NUL: "a\0b\0\0" gives a and b. A null pointer gives an empty
    // list.
    for (const char* p = multi; p && *p; p += strlen(p) + 1) names.push_back(p);
    return names;
}

// Reads the command's words: numbers, hex, and names in double quotes.
class Words {
public:
    // Splits the whole line at once; std::quoted keeps a reader name with spaces together as one
    // word.
    explicit Words(std::istringstream& in) {
        for (std::string w; in >> std::quoted(w);) m_words.push_back(w);
    }
    size_t Left() const { return m_words.size() - m_at; }
    bool Text(std::string* out) {
        if (!Left()) return false;
        *out = m_words[m_at++];
        return true;
    }
    // The word is consumed even when it does not parse, so a caller has to stop at the first
    // false.
    bool Number(uint32_t* out) { return Left() && number(m_words[m_at++], out); }
    // An optional number: the default when no word is left.
    bool Number(uint32_t* out, uint32_t fallback) {
        *out = fallback;
        // The default covers only a missing word; one that is present but malformed still fails.
        return !Left() || Number(out);
    }
    bool Ctx(Context* out) { return Left() && context_of(m_words[m_at++], out); }
    bool Hdl(Handle* out) { return Left() && handle_of(m_words[m_at++], out); }
    bool Hex(std::vector<uint8_t>* out) {
        if (!Left()) return false;
        const std::string& w = m_words[m_at++];
        // A dash means no bytes, which keeps an empty argument distinct from a missing one.
        return w == "-" ? (out->clear(), true) : parse_hex(w, out);
    }

private:
    std::vector<std::string> m_words;
    size_t m_at = 0;
};

}  // namespace

// Both tables start with a version and their size in bytes: 24 is three words, 32 is four. The
// plug-in is expected to fill word 2 of the interface, which Command calls. This object is handed
// over as the callbacks' context, so it must stay at its address while callbacks can arrive.
// Without a getInterface entry the result is -37.
int HostScard::Attach(void* server, GetInterfaceFn getInterface) {
    m_server = server;
    m_interface[0] = 1, m_interface[1] = 24;
    m_callbacks[0] = 1, m_callbacks[1] = 32;
    m_callbacks[2] = reinterpret_cast<uint64_t>(OnNotify);
    m_callbacks[3] = reinterpret_cast<uint64_t>(OnResponse);
    return getInterface ? getInterface(server, "SCARD", m_interface, m_callbacks, this) : -37;
}

int HostScard::OnNotify(void* self, uint32_t event, const void* data, uint32_t cb) {
    uint32_t who[2] = {};
    // Missing or short data leaves both numbers at 0, and the event is still reported.
    if (data && cb >= sizeof who) memcpy(who, data, sizeof who);
    static_cast<HostScard*>(self)->m_emit(
        {{"event", "scard-notify"}, {"code", event}, {"client", who[0]}, {"device", who[1]}});
    return 0;
}

// The request pointer is not an address but the number that Command assigned, printed so that the
// answer can be matched to its command.
void HostScard::OnResponse(void* self, int32_t status, void* request, uint32_t function, const void* result,
                           uint32_t cb) {
    auto* scard = static_cast<HostScard*>(self);
    ordered_json line = {{"event", "scard-response"},
                         {"request", reinterpret_cast<uintptr_t>(request)},
                         {"function", function},
                         {"status", status},
                         {"size", cb}};
    if (result) line["result"] = scard->Decode(function, result, cb);
    scard->m_emit(line);
}

ordered_json HostScard::Decode(uint32_t function, const void* result, uint32_t cb) {
    // Every record starts with the ReturnCode; a record that is not 0 holds nothing
    // else, and the rest is printed only when the record is whole.
    auto whole = [&](size_t size) { return cb >= size; };
    ordered_json out;
    int32_t rc = 0;
    if (cb >= 4) memcpy(&rc, result, 4);
    out["ReturnCode"] = rc;
    if (rc != 0) return out;
    switch (function) {
    case kEstablish:
        if (whole(sizeof(EstablishResult)))
            out["context"] = context_text(static_cast<const EstablishResult*>(result)->context);
        break;
    case kListReaders:
        if (whole(sizeof(ListReadersResult))) {
            auto* r = static_cast<const ListReadersResult*>(result);
            out["namesPresent"] = r->present;
            out["readers"] = names_of(r->names[0]);
        }
        break;
    case kGetStatusChange:
        if (whole(sizeof(GetStatusChangeResult))) {
            auto* r = static_cast<const GetStatusChangeResult*>(result);
            ordered_json readers = ordered_json::array();
            // The count is the plug-in's, so it is capped at the ten entries the record holds.
            for (uint32_t i = 0; i < std::min<uint32_t>(r->count, 10); i++) {
                const ReaderResult& s = r->readers[i];
                readers.push_back({{"currentState", s.currentState},
                                   {"eventState", s.eventState},
                                   {"atr", to_hex(s.atr, std::min<uint32_t>(s.cbAtr, 36))}});
            }
            out["readers"] = readers;
        }
        break;
    case kConnect:
        if (whole(sizeof(ConnectResult))) {
            auto* r = static_cast<const ConnectResult*>(result);
            // The printed form also serves as the map key. Transmit formats its parsed handle
            // through the same function, so the lookup does not depend on how the handle was
            // typed.
            std::string handle = handle_text(r->handle);
            out["handle"] = handle;
            out["activeProtocol"] = r->protocol;
            // Callbacks can run on the plug-in's threads while a command reads the map. The lock
            // ends with this block, before the line is emitted.
            std::lock_guard lock(m_lock);
            m_protocols[handle] = r->protocol;
        }
        break;
    case kStatus:
        if (whole(sizeof(StatusResult))) {
            auto* r = static_cast<const StatusResult*>(result);
            out["readers"] = names_of(r->names);
            out["state"] = r->state;
            out["protocol"] = r->protocol;
            out["atr"] = to_hex(r->atr, std::min<uint32_t>(r->cbAtr, 32));
        }
        break;
    case kTransmit:
        if (whole(sizeof(TransmitResult))) {
            auto* r = static_cast<const TransmitResult*>(result);
            out["pciProtocol"] = r->protocol;
            // The length includes the 8 header bytes: 12 means 4 extra bytes. A value below 8
            // would wrap in the subtraction and is treated as none.
            out["pciExtra"] = to_hex(r->pciExtra, r->pciLength >= 8 ? std::min<uint32_t>(r->pciLength - 8, 1024) : 0);
            out["received"] = r->recv ? to_hex(r->recv, r->cbRecv) : "";
        }
        break;
    case kControl:
    case kGetAttrib:
        if (whole(sizeof(DataResult))) {
            auto* r = static_cast<const DataResult*>(result);
            out["data"] = r->data ? to_hex(r->data, r->cb) : "";
        }
        break;
    // Release, cancel and disconnect end here, with the ReturnCode as their whole answer.
    default: break;
    }
    return out;
}

void HostScard::Command(std::istringstream& in, ordered_json& out) {
    // Word 2 is the request entry; while it is empty, every command answers with status -37.
    auto request = reinterpret_cast<RequestFn>(m_interface[2]);
    Words w(in);
    std::string action;
    w.Text(&action);
    out["action"] = action;
    if (!request) {
        out["status"] = -37;
        return;
    }
    // The number is taken before the arguments are parsed, so a malformed command uses one up and
    // leaves a gap.
    const uint64_t id = ++m_lastRequest;
    // The records passed here are locals of Command or point into them, so they are valid only
    // until the request call returns.
    auto send = [&](uint32_t function, const void* params) {
        out["request"] = id;
        out["status"] = request(m_server, reinterpret_cast<void*>(uintptr_t(id)), function, params);
    };
    bool ok = false;
    if (action == "establish") {
        EstablishParams p{};
        // The && chain reads the words in command order and stops at the first bad one, so nothing
        // is sent with partial arguments.
        if ((ok = w.Number(&p.client) && w.Number(&p.device))) send(kEstablish, &p);
    } else if (action == "listreaders" || action == "release" || action == "cancel") {
        // These three functions take the bare context as their record and differ only in the code.
        Context c;
        uint32_t function = action == "listreaders" ? kListReaders : action == "release" ? kRelease : kCancel;
        if ((ok = w.Ctx(&c))) send(function, &c);
    } else if (action == "getstatuschange") {
        GetStatusChangeParams p{};
        if ((ok = w.Ctx(&p.context) && w.Number(&p.timeout))) {
            std::vector<std::string> names;  // alive until the request is made
            std::vector<ReaderParams> readers;
            // Reads pairs of reader name and current state; a name without a valid state ends the
            // loop and prevents the request.
            for (std::string name; ok && w.Text(&name);) {
                uint32_t state = 0;
                ok = w.Number(&state);
                names.push_back(name);
                readers.push_back({nullptr, state});
            }
            // Name pointers are set only after the list is complete, because a growing vector
            // moves its strings and would leave earlier c_str pointers dangling. A dash keeps the
            // name null.
            for (size_t i = 0; i < readers.size() && i < kRecordReaders; i++) {
                p.readers[i] = readers[i];
                if (names[i] != "-") p.readers[i].name = names[i].c_str();
            }
            // A count beyond what the record holds is passed on as it is: the plug-in refuses it.
            p.count = uint32_t(readers.size());
            if (ok) send(kGetStatusChange, &p);
        }
    } else if (action == "connect") {
        ConnectParams p{};
        std::string reader;
        if ((ok = w.Ctx(&p.context) && w.Text(&reader) && w.Number(&p.share) && w.Number(&p.protocols))) {
            // The pointer refers to the local string, which outlives the send below; a dash passes
            // null instead of a name.
            p.reader = reader == "-" ? nullptr : reader.c_str();
            send(kConnect, &p);
        }
    } else if (action == "status") {
        Handle h;
        if ((ok = w.Hdl(&h))) send(kStatus, &h);
    } else if (action == "disconnect") {
        DispositionParams p{};
        if ((ok = w.Hdl(&p.handle) && w.Number(&p.disposition, 0))) send(kDisconnect, &p);
    } else if (action == "transmit") {
        TransmitParams p{};
        std::vector<uint8_t> apdu;
        if ((ok = w.Hdl(&p.handle) && w.Hex(&apdu))) {
            uint32_t remembered = 2;  // T=1 unless the connect said otherwise
            {
                // The lock covers only the lookup. Holding it across the request would deadlock if
                // the plug-in answered a connect on this thread, since Decode takes the same lock.
                std::lock_guard lock(m_lock);
                auto it = m_protocols.find(handle_text(p.handle));
                if (it != m_protocols.end()) remembered = it->second;
            }
            // The optional words are positional: a receive size can be given only after an
            // explicit protocol, which then overrides the remembered one.
            ok = w.Number(&p.protocol, remembered) && w.Number(&p.cbRecv, 258);
            // Just the header, so pciExtra stays zero and unused.
            p.pciLength = 8;
            p.cbSend = uint32_t(apdu.size());
            p.send = apdu.empty() ? nullptr : apdu.data();
            if (ok) send(kTransmit, &p);
        }
    } else if (action == "control") {
        ControlParams p{};
        std::vector<uint8_t> input;
        // The input word is required, with a dash for no input; only the output size may be left
        // out.
        if ((ok = w.Hdl(&p.handle) && w.Number(&p.code) && w.Hex(&input) && w.Number(&p.cbOut, 256))) {
            p.cbIn = uint32_t(input.size());
            p.in = input.empty() ? nullptr : input.data();
            send(kControl, &p);
        }
    } else if (action == "getattrib") {
        GetAttribParams p{};
        if ((ok = w.Hdl(&p.handle) && w.Number(&p.id) && w.Number(&p.cb, 256))) send(kGetAttrib, &p);
    } else {
        // Returns at once because ok is still false and the check below would replace this
        // message.
        out["error"] = "unknown scard action";
        return;
    }
    // On this path no request was sent, so the line has neither a request number nor a status.
    // Surplus words after valid arguments are ignored.
    if (!ok) out["error"] = "bad scard arguments";
}
