// Tagged allocations: a small header in front of every block keeps the tag and the
// size, and a magic word that catches frees of foreign or already freed memory.
#include "corvrt/mem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kLiveMagic = 0x4352544d454d4c56ull;  // live block
constexpr uint64_t kDeadMagic = 0x4352544d454d4446ull;  // freed block

struct alignas(16) BlockHeader {
    uint64_t magic;
    const char* tag;
    size_t size;
};

std::atomic<int64_t> g_live{0};

BlockHeader* header_of(void* pv) {
    auto* h = static_cast<BlockHeader*>(pv) - 1;
    if (h->magic != kLiveMagic) {
        fprintf(stderr, "corvrt: free of a block that is not live (%p)\n", pv);
        abort();
    }
    return h;
}

}  // namespace

void* CrtMemAllocTag(size_t cb, const char* tag) {
    if (cb > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto* h = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + cb));
    if (!h) return nullptr;
    *h = {kLiveMagic, tag, cb};
    g_live.fetch_add(1, std::memory_order_relaxed);
    return h + 1;
}

// calloc leaves large blocks to the system's zero pages instead of writing them: a
// big zeroed block of which little is used costs no page faults for the rest.
void* CrtMemAllocZTag(size_t cb, const char* tag) {
    if (cb > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto* h = static_cast<BlockHeader*>(calloc(1, sizeof(BlockHeader) + cb));
    if (!h) return nullptr;
    *h = {kLiveMagic, tag, cb};
    g_live.fetch_add(1, std::memory_order_relaxed);
    return h + 1;
}

void* CrtMemReallocTag(void* pv, size_t cb, const char* tag) {
    if (!pv) return CrtMemAllocTag(cb, tag);
    if (cb == 0) {
        CrtMemFree(pv);
        return nullptr;
    }
    if (cb > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    BlockHeader* h = header_of(pv);
    auto* n = static_cast<BlockHeader*>(realloc(h, sizeof(BlockHeader) + cb));
    if (!n) return nullptr;
    n->size = cb;
    n->tag = tag;
    return n + 1;
}

void* CrtMemDupTag(const void* src, size_t cb, const char* tag) {
    void* pv = CrtMemAllocTag(cb, tag);
    if (pv && cb) memcpy(pv, src, cb);
    return pv;
}

void CrtMemFree(void* pv) {
    if (!pv) return;
    BlockHeader* h = header_of(pv);
    h->magic = kDeadMagic;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    free(h);
}

int64_t CrtMemLiveBlocks() { return g_live.load(std::memory_order_relaxed); }
