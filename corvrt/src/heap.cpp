// The simple heap: a free list of blocks inside the caller's memory, kept in address
// order so that neighbours merge on free. Each used block has a header in front of it.
#include "corvrt/heap.h"

#include "corvrt/status.h"

#include <cstring>

namespace {

constexpr size_t kAlign = 16;
constexpr uint64_t kUsedMagic = 0x48454150555345ull;

struct alignas(kAlign) FreeBlock {
    size_t size;  // whole block, header included
    FreeBlock* next;
};

struct alignas(kAlign) UsedHeader {
    size_t size;    // whole block from its start
    size_t offset;  // from the block start to this header
    uint64_t magic;
};

size_t round_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Sits at the aligned start of the caller's memory, with the blocks right behind it. No lock is
// taken, so callers must serialise calls on one heap.
struct alignas(kAlign) CrtHeapSimpleRec {
    FreeBlock* free;
    size_t total;
};

int CrtHeapSimpleInit(CRTHEAPSIMPLE* heap, void* memory, size_t cb) {
    auto base = reinterpret_cast<uintptr_t>(memory);
    uintptr_t start = round_up(base, kAlign);
    if (!memory || cb < start - base + sizeof(CrtHeapSimpleRec) + 2 * sizeof(FreeBlock)) return CRT_E_INVALID_PARAMETER;
    auto* h = reinterpret_cast<CrtHeapSimpleRec*>(start);
    uintptr_t first = start + sizeof(CrtHeapSimpleRec);
    // Block sizes stay multiples of 16. With memory at 0x1008 and cb 1004, the record is at
    // 0x1010, the first block at 0x1020, and 980 remaining bytes round down to 976.
    size_t usable = (base + cb - first) / kAlign * kAlign;
    h->free = reinterpret_cast<FreeBlock*>(first);
    h->free->size = usable;
    h->free->next = nullptr;
    h->total = usable;
    *heap = h;
    return CRT_OK;
}

void* CrtHeapSimpleAlloc(CRTHEAPSIMPLE heap, size_t cb, size_t align) {
    if (!heap || cb == 0 || cb > heap->total) return nullptr;
    if (align < kAlign) align = kAlign;
    if (align & (align - 1)) return nullptr;
    // First fit. link points at the pointer that leads to the block, so the head and later blocks
    // are replaced the same way.
    for (FreeBlock** link = &heap->free; *link; link = &(*link)->next) {
        FreeBlock* b = *link;
        auto start = reinterpret_cast<uintptr_t>(b);
        uintptr_t user = round_up(start + sizeof(UsedHeader), align);
        // With a 32-byte header, a block at 0x1000, cb 100 and align 64, user is 0x1040, the
        // header lies at 0x1020 and need is 176.
        size_t need = round_up(user + cb - start, kAlign);
        if (need > b->size) continue;
        size_t rest = b->size - need;
        // A smaller rest is not split off but goes with the block, and the recorded size includes
        // it so that free returns it too.
        if (rest >= sizeof(FreeBlock) + kAlign) {
            auto* tail = reinterpret_cast<FreeBlock*>(start + need);
            tail->size = rest;
            tail->next = b->next;
            *link = tail;
        } else {
            need = b->size;
            *link = b->next;
        }
        // The header may overlay the free block's fields, so it is written only after size and
        // next have been read.
        auto* hdr = reinterpret_cast<UsedHeader*>(user - sizeof(UsedHeader));
        hdr->size = need;
        hdr->offset = user - sizeof(UsedHeader) - start;
        hdr->magic = kUsedMagic;
        return reinterpret_cast<void*>(user);
    }
    return nullptr;
}

void CrtHeapSimpleFree(CRTHEAPSIMPLE heap, void* pv) {
    if (!heap || !pv) return;
    auto* hdr = static_cast<UsedHeader*>(pv) - 1;
    if (hdr->magic != kUsedMagic) return;
    // A repeated free of the same pointer stops at the check above as long as the memory has not
    // been reused.
    hdr->magic = 0;
    auto* b = reinterpret_cast<FreeBlock*>(reinterpret_cast<uintptr_t>(hdr) - hdr->offset);
    b->size = hdr->size;
    FreeBlock** link = &heap->free;
    while (*link && *link < b) link = &(*link)->next;
    b->next = *link;
    *link = b;
    // The following block is merged first, so that the merge with the previous one below takes
    // over the combined size.
    if (b->next && reinterpret_cast<uintptr_t>(b) + b->size == reinterpret_cast<uintptr_t>(b->next)) {
        b->size += b->next->size;
        b->next = b->next->next;
    }
    if (link != &heap->free) {
        // link is then the address of the previous block's next field, which leads back to that
        // block.
        auto* prev = reinterpret_cast<FreeBlock*>(reinterpret_cast<uintptr_t>(link) - offsetof(FreeBlock, next));
        if (reinterpret_cast<uintptr_t>(prev) + prev->size == reinterpret_cast<uintptr_t>(b)) {
            prev->size += b->size;
            prev->next = b->next;
        }
    }
}

// Headers count as free space here, and the sum may be spread over several blocks, so one
// allocation of this size can fail.
size_t CrtHeapSimpleFreeBytes(CRTHEAPSIMPLE heap) {
    size_t n = 0;
    for (FreeBlock* b = heap ? heap->free : nullptr; b; b = b->next) n += b->size;
    return n;
}

int32_t CrtBitFirstClear(const volatile void* bitmap, uint32_t cBits) {
    auto* words = static_cast<const volatile uint32_t*>(bitmap);
    for (uint32_t w = 0; w * 32 < cBits; w++) {
        // One read serves both the test and the bit search, even if the bitmap changes meanwhile.
        // Full words must be skipped because __builtin_ctz is undefined for 0.
        uint32_t v = words[w];
        if (v == UINT32_MAX) continue;
        int32_t bit = int32_t(w * 32) + __builtin_ctz(~v);
        // The last word is read whole, so the bitmap must consist of full 32-bit words. With cBits
        // 40 and the first 40 bits set, bit 40 is found but rejected.
        return uint32_t(bit) < cBits ? bit : -1;
    }
    return -1;
}
