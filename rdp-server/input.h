// The client registry: every connected client, findable by connection id and by client
// id, with the two per-client use flags through which threads reach a client safely.
// A thread takes a flag (0 free -> 1 taken) before it touches a client it did not
// create, and releases it afterwards; 2 means disabled. CRDP-OUT takes the output flag,
// host threads and the server's own passes the input flag; CRDP-IN takes none because
// it alone deletes clients, and only after both flags are disabled. The registry lock is
// held only while searching or changing the arrays.
#pragma once
#include "lock.h"
#include "transport.h"
#include "utils.h"

#include <atomic>
#include <cstddef>
#include <utility>

class CRDPClient;
class CRDPTransport;

enum : int { CRDP_CONTEXT_INPUT = 1, CRDP_CONTEXT_OUTPUT = 2 };
enum : int32_t { CRDP_USE_FREE = 0, CRDP_USE_TAKEN = 1, CRDP_USE_DISABLED = 2 };

// A client whose use flag for one context the holder has taken: the flag is released
// when the handle goes. Empty when no client could be taken.
class CRDPClientHandle {
public:
    CRDPClientHandle() = default;
    CRDPClientHandle(CRDPClient* client, int context) : m_client(client), m_context(context) {}
    CRDPClientHandle(CRDPClientHandle&& other) noexcept
        : m_client(std::exchange(other.m_client, nullptr)), m_context(other.m_context) {}
    CRDPClientHandle& operator=(CRDPClientHandle&& other) noexcept {
        Release();
        m_client = std::exchange(other.m_client, nullptr);
        m_context = other.m_context;
        return *this;
    }
    ~CRDPClientHandle() { Release(); }

    explicit operator bool() const { return m_client != nullptr; }
    bool operator==(std::nullptr_t) const { return m_client == nullptr; }
    CRDPClient* operator->() const { return m_client; }
    CRDPClient* get() const { return m_client; }
    // Disables the client's flags for good (the screen changed) instead of releasing.
    void Disable();

private:
    void Release();

    CRDPClient* m_client = nullptr;
    int m_context = 0;
};

class ClientArray {
public:
    ClientArray();
    ~ClientArray();

    int Insert(CRDPClient* client, CRDPTRANSPORTID id);
    int Remove(CRDPClient* client);
    // The client with that connection id, without taking a flag (CRDP-IN only).
    CRDPClient* FindByConnection(CRDPTRANSPORTID id);
    // The first client above *clientId whose flag for the context could be taken.
    CRDPClientHandle NextLocked(uint32_t* clientId, int context);
    CRDPClientHandle Lookup(uint32_t clientId, int context);
    // The client is registered and its output is disabled: it is being activated (again)
    // or is on its way out.
    bool OutputPaused(uint32_t clientId);
    // The client after `client` in client-id order, without flags (CRDP-IN only).
    CRDPClient* Next(CRDPClient* client);

    // Values of the host's information queries, each read under the lock.
    uint32_t Active();
    uint32_t Count();
    int64_t BeginTime();
    int64_t EndTime();
    uint64_t BytesSent(CRDPTransport* transport);
    uint64_t BytesReceived(CRDPTransport* transport);
    // Index 8 user, 9 domain, 10 computer name, 11 address of the last client.
    // Returns the length with the NUL (0 without a last client); copies when it fits.
    uint32_t StringInfo(uint32_t index, char* buf, uint32_t cb);
    uint32_t ClientBuild();
    uint32_t EncryptionStyle();

private:
    struct Entry {
        CRDPClient* client;
        int64_t key;
    };
    static int32_t Find(const Entry* a, int32_t n, int64_t key);
    int Grow() CRDP_REQUIRES(m_lock);

    CRDPLock m_lock;
    int32_t m_count CRDP_GUARDED_BY(m_lock) = 0;
    int32_t m_capacity CRDP_GUARDED_BY(m_lock) = 0;
    Entry* m_byConnection CRDP_GUARDED_BY(m_lock) = nullptr;
    Entry* m_byId CRDP_GUARDED_BY(m_lock) = nullptr;
    uint32_t m_total CRDP_GUARDED_BY(m_lock) = 0;
    std::atomic<int64_t> m_beginTime{0};
    std::atomic<int64_t> m_endTime{0};
    CRDPClient* m_last CRDP_GUARDED_BY(m_lock) = nullptr;
};
