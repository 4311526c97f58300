// Tagged heap memory of libCorvRT. Every block carries the tag (a static text naming
// the unit that took it); CrtMemLiveBlocks counts the
// blocks not yet freed, process-wide. All calls are thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

void* CrtMemAllocTag(size_t cb, const char* tag);
void* CrtMemAllocZTag(size_t cb, const char* tag);
// Like realloc: a null block allocates, size 0 frees and returns null.
void* CrtMemReallocTag(void* pv, size_t cb, const char* tag);
void* CrtMemDupTag(const void* src, size_t cb, const char* tag);
void CrtMemFree(void* pv);

// Blocks taken and not yet freed, over the whole process.
int64_t CrtMemLiveBlocks();

#define CRT_MEM_TAG __FILE_NAME__
