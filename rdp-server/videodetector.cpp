/*
 * Turns a stream of rectangle updates into detected videos. An update first looks for a video with
 * exactly its rectangle, then for a candidate; a candidate repeated often enough at the right pace
 * is promoted and offered to the owner through found. videoDetectorUpdateComplete must follow each
 * batch, because only there are silent videos and candidates aged out and queued commands run. The
 * lists have no lock of their own; the command ring is the one part shared with another thread.
 */
#include "videodetector.h"

#include "desktop.h"
#include "log.h"

#include <atomic>
#include <cstring>

namespace {

// Equal indices mean an empty ring, so at most 63 commands can wait.
constexpr uint32_t kRingSize = 64;

struct Candidate {
    Candidate* next;
    CRDPRect rect;
    uint64_t firstMs, lastMs;
    // Repeats accepted since the update that created the candidate, which itself is not counted.
    int32_t count;
};

struct Item {
    Item* prev;
    Item* next;
    uint32_t id;
    CRDPRect rect;
    // lastMs is the time of the last frame that was given the video's id; frames that came too
    // early do not move it.
    uint64_t startMs, lastMs;
};

std::atomic<uint32_t> g_lastId{0};

bool same(const CRDPRect& a, const CRDPRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Shared edges count as inside, so a rectangle lies inside itself.
bool inside(const CRDPRect& inner, const CRDPRect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           int64_t(inner.x) + inner.width <= int64_t(outer.x) + outer.width &&
           int64_t(inner.y) + inner.height <= int64_t(outer.y) + outer.height;
}

// A rectangle of a video's size and shape: not a strip, not a small icon.
bool qualifies(const CRDPRect& r) {
    if (r.width < 64 || r.height < 64 || int64_t(r.width) * r.height < 4096) return false;
    // Width as a percentage of height, from 1:2 up to 3:1. 1920x1080 gives 177 and passes;
    // 1920x200 gives 960 and fails.
    uint64_t aspect = uint64_t(r.width) * 100 / uint32_t(r.height);
    return aspect >= 50 && aspect <= 300;
}

}  // namespace

struct VideoDetector {
    // Only the pointer is kept, so the callback table must outlive the detector.
    const VideoDetectorCallbacks* callbacks;
    void* ctx;
    int64_t frames, minMs, maxMs, historyDecayMs, videoDecayMs;
    Candidate* candidates;
    Item* videos;  // newest first
    int32_t candidateCount, candidateHigh;
    CRDPLock lock;  // "VD": the command ring
    uint8_t ring[kRingSize] CRDP_GUARDED_BY(lock);
    uint8_t readIndex CRDP_GUARDED_BY(lock);
    uint8_t writeIndex CRDP_GUARDED_BY(lock);
    bool enabled;
};

namespace {

void unlink_video(VideoDetector* d, Item* v) {
    (v->prev ? v->prev->next : d->videos) = v->next;
    if (v->next) v->next->prev = v->prev;
}

void free_candidate(VideoDetector* d, Candidate* c) {
    CrtMemFree(c);
    d->candidateCount--;
}

// Uses up the candidate whatever happens: if the owner refuses the stream or memory is short, the
// rectangle has to collect its repeats again from the start. The video is linked only after found
// accepts it, so a refused one never appears in the list.
void promote(VideoDetector* d, Candidate* c, uint64_t timeMs, uint32_t* id) {
    auto* v = static_cast<Item*>(CrtMemAllocZTag(sizeof(Item), CRT_MEM_TAG));
    if (v) {
        *v = {nullptr, nullptr, videoDetectorNewId(), c->rect, timeMs, timeMs};
        if (d->callbacks->found(d->ctx, v->id, v->rect, timeMs)) {
            crdpLogStat("VHSTAT: VD: Found id%u @%d,%d %dx%d after %lldms, %d Frames. %d items\n", v->id, c->rect.x,
                        c->rect.y, c->rect.width, c->rect.height, (long long)(timeMs - c->firstMs), c->count,
                        d->candidateCount);
            v->next = d->videos;
            if (d->videos) d->videos->prev = v;
            d->videos = v;
            *id = v->id;
        } else {
            CrtMemFree(v);
            crdpLogStat("VHSTAT: VD: stream not accepted!!!\n");
        }
    }
    free_candidate(d, c);
}

void read_settings(VideoDetector* d, CRDPDesktop* server) {
    const struct {
        const char* name;
        int64_t* value;
    } settings[5] = {{"Property/VideoDetector/VideoDetectionFrames", &d->frames},
                     {"Property/VideoDetector/VideoDetectionMinMS", &d->minMs},
                     {"Property/VideoDetector/VideoDetectionMaxMS", &d->maxMs},
                     {"Property/VideoDetector/HistoryDecayMS", &d->historyDecayMs},
                     {"Property/VideoDetector/VideoDecayMS", &d->videoDecayMs}};
    if (!server) return;
    // The current value is passed as the default, so an empty property changes nothing. The first
    // failing query ends the loop, and the remaining settings keep their defaults.
    for (auto& s : settings)
        if (videoDetectorQueryProperty(server, s.name, s.value, *s.value) < 0) return;
}

}  // namespace

uint32_t videoDetectorNewId() {
    // The counter may wrap: after 4294967295 the sum is 0, which means "no video" to callers, so
    // another number is drawn.
    uint32_t id = g_lastId.fetch_add(1) + 1;
    while (id == 0) id = g_lastId.fetch_add(1) + 1;
    return id;
}

int videoDetectorQueryProperty(CRDPDesktop* server, const char* name, int64_t* value, int64_t def) {
    *value = def;
    char* text = nullptr;
    int rc = server->QueryProperty(name, &text, nullptr);
    // An empty text is a success that leaves the default. A failed query or a text that is no
    // number also leaves it, but returns the error.
    if (rc >= 0 && text && *text) {
        int64_t parsed = 0;
        rc = CrtStrToInt64Full(text, 10, &parsed);
        if (rc >= 0) *value = parsed;
    }
    CrtMemFree(text);
    return rc < 0 ? rc : CRT_OK;
}

int videoDetectorCreate(VideoDetector** out, const VideoDetectorCallbacks* callbacks, void* ctx, CRDPDesktop* server) {
    *out = nullptr;
    if (!callbacks) return CRT_E_INVALID_PARAMETER;
    auto* d = new (std::nothrow) VideoDetector{};
    if (!d) return CRT_E_NO_MEMORY;
    if (!d->lock.Valid()) {
        delete d;
        return CRT_E_NO_MEMORY;
    }
    d->callbacks = callbacks;
    d->ctx = ctx;
    // Defaults, set before read_settings because it overwrites only what it can read.
    d->frames = 10, d->minMs = 15, d->maxMs = 300, d->historyDecayMs = 2000, d->videoDecayMs = 300;
    read_settings(d, server);
    d->enabled = true;
    crdpLog("VD: Frames=%llu MinMS=%llu MaxMS=%llu HistoryMS=%llu VideoMS=%llu\n", (unsigned long long)d->frames,
            (unsigned long long)d->minMs, (unsigned long long)d->maxMs, (unsigned long long)d->historyDecayMs,
            (unsigned long long)d->videoDecayMs);
    *out = d;
    return CRT_OK;
}

void videoDetectorDestroy(VideoDetector* d) {
    if (!d) return;
    while (Item* v = d->videos) {
        d->videos = v->next;
        CrtMemFree(v);
    }
    while (Candidate* c = d->candidates) {
        d->candidates = c->next;
        CrtMemFree(c);
    }
    delete d;
}

int videoDetectorUpdate(VideoDetector* d, const CRDPRect& r, uint64_t timeMs, uint32_t* id) {
    *id = 0;
    if (!d || !d->enabled || !qualifies(r) || !d->callbacks->check(d->ctx, r)) return 0;
    // Videos come before candidates, so the rectangle of a running video does not become a
    // candidate again.
    for (Item* v = d->videos; v; v = v->next) {
        if (!same(v->rect, r)) continue;
        auto delta = int64_t(timeMs - v->lastMs);
        // Compared with the last accepted frame. A frame that comes too early still returns 1, but
        // with *id 0.
        if (delta > d->minMs) {
            v->lastMs = timeMs;
            *id = v->id;
        } else {
            crdpLogStat("VHSTAT: VD: ignoring frame at id%u, i64DeltaT %lld\n", v->id, (long long)delta);
        }
        return 1;
    }
    bool met = false;
    Candidate* prev = nullptr;
    for (Candidate* c = d->candidates; c;) {
        Candidate* next = c->next;
        if (same(c->rect, r)) {
            met = true;
            auto delta = int64_t(timeMs - c->lastMs);
            crdpLogStat("VHSTAT: VD: i64DeltaT %lld, %d frames (%d,%d %dx%d)\n", (long long)delta, c->count, r.x, r.y,
                        r.width, r.height);
            // Too early to count. lastMs stays, so a burst is measured from the last counted
            // repeat: with minMs 15, updates at 5 and 10 ms are passed over and one at 15 counts.
            // Returning before the unlinking keeps the candidate in place.
            if (delta < d->minMs) return 0;
            (prev ? prev->next : d->candidates) = next;  // unlinked: dropped, promoted or moved to the head
            // The pause was too long for a video. The candidate goes, and since met is set this
            // update creates no new one; the next update does.
            if (delta >= d->maxMs) {
                free_candidate(d, c);
            } else {
                c->lastMs = timeMs;
                // With the defaults and an update every 40 ms from 0, the count reaches 10 at 400
                // ms, on the eleventh update. That call returns 0, yet *id holds the new video's
                // id if the owner accepted it.
                if (++c->count >= d->frames) {
                    promote(d, c, timeMs, id);
                    return 0;
                }
                c->next = d->candidates;
                d->candidates = c;
                // If c was already the head, it again stands right before next and must be prev,
                // or a later removal would overwrite the list head and lose c.
                if (!prev) prev = c;
            }
        } else if (inside(c->rect, r) && c->rect.width != r.width && c->rect.height != r.height) {
            (prev ? prev->next : d->candidates) = next;
            // A candidate within the larger new rectangle is dropped, but only if both its width
            // and height differ; one sharing either dimension stays.
            free_candidate(d, c);
        } else {
            prev = c;
        }
        c = next;
    }
    if (met) return 0;
    auto* c = static_cast<Candidate*>(CrtMemAllocZTag(sizeof(Candidate), CRT_MEM_TAG));
    if (!c) return 0;
    *c = {d->candidates, r, timeMs, timeMs, 0};
    d->candidates = c;
    if (++d->candidateCount > d->candidateHigh) d->candidateHigh = d->candidateCount;
    return 0;
}

void videoDetectorReset(VideoDetector* d, bool notify) {
    if (!d) return;
    while (Item* v = d->videos) {
        // Unlinked before the callback runs, so the list no longer holds a video the owner is told
        // has ended.
        unlink_video(d, v);
        if (notify) d->callbacks->dropped(d->ctx, v->id, v->rect);
        CrtMemFree(v);
    }
    while (Candidate* c = d->candidates) {
        d->candidates = c->next;
        free_candidate(d, c);
    }
}

void videoDetectorUpdateComplete(VideoDetector* d, uint64_t timeMs) {
    if (!d) return;
    for (Item* v = d->videos; v;) {
        // Read before v can be freed; the dropped callback must therefore not remove other videos.
        Item* next = v->next;
        if (int64_t(timeMs - v->lastMs) > d->videoDecayMs) {
            unlink_video(d, v);
            crdpLogStat(
                "VHSTAT: VD: videoDetectorUpdateComplete: Dropping id%u @%d,%d %dx%d after %lldms, %lldms total\n",
                v->id, v->rect.x, v->rect.y, v->rect.width, v->rect.height, (long long)(timeMs - v->lastMs),
                (long long)(v->lastMs - v->startMs));
            d->callbacks->dropped(d->ctx, v->id, v->rect);
            CrtMemFree(v);
        }
        v = next;
    }
    Candidate* prev = nullptr;
    for (Candidate* c = d->candidates; c;) {
        Candidate* next = c->next;
        if (int64_t(timeMs - c->lastMs) > d->historyDecayMs) {
            (prev ? prev->next : d->candidates) = next;
            free_candidate(d, c);
        } else {
            prev = c;
        }
        c = next;
    }
    // The command is taken out under the lock and run after its release, so the dropped callbacks
    // never run with "VD" held. One command per batch: three queued commands need three calls.
    int command = 0;
    {
        CRDPLockGuard guard(d->lock);
        if (guard.Held() && d->readIndex != d->writeIndex) {
            command = d->ring[d->readIndex];
            d->readIndex = uint8_t((d->readIndex + 1) % kRingSize);
        }
    }
    if (command == VD_COMMAND_RESET) {
        videoDetectorReset(d, true);
    } else if (command == VD_COMMAND_ENABLE) {
        d->enabled = true;
    } else if (command == VD_COMMAND_DISABLE && d->enabled) {
        d->enabled = false;
        videoDetectorReset(d, true);
    }
}

void videoDetectorCommand(VideoDetector* d, uint8_t command) {
    if (!d) return;
    CRDPLockGuard guard(d->lock);
    if (!guard.Held()) return;
    d->ring[d->writeIndex] = command;
    d->writeIndex = uint8_t((d->writeIndex + 1) % kRingSize);
    // The write index has caught up, which would read as empty, so the oldest command is given up.
    // With readIndex 0 and writeIndex 63, the new command goes into slot 63 and slot 0 is lost.
    if (d->writeIndex == d->readIndex) d->readIndex = uint8_t((d->readIndex + 1) % kRingSize);
}
