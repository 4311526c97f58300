// The simple heap of libCorvRT: a first-fit allocator inside one caller-supplied block
// of memory, for objects whose lifetime ends with the block. Not thread-safe: the
// owner serialises its calls. Blocks are 16-byte aligned (or the alignment asked).
#pragma once
#include <cstddef>
#include <cstdint>

struct CrtHeapSimpleRec;
using CRTHEAPSIMPLE = CrtHeapSimpleRec*;

// The heap's bookkeeping lives inside the memory, which must stay valid while used.
int CrtHeapSimpleInit(CRTHEAPSIMPLE* heap, void* memory, size_t cb);
void* CrtHeapSimpleAlloc(CRTHEAPSIMPLE heap, size_t cb, size_t align);
void CrtHeapSimpleFree(CRTHEAPSIMPLE heap, void* pv);
size_t CrtHeapSimpleFreeBytes(CRTHEAPSIMPLE heap);

// Index of the first clear bit among cBits bits (bit i = word i/32, bit i%32), or -1.
int32_t CrtBitFirstClear(const volatile void* bitmap, uint32_t cBits);
