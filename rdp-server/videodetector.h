// The video detector of one screen: watches the rectangles the guest updates and
// decides that a rectangle redrawn again and again at a video-like rate is a video. It
// then asks its owner (the shadow buffer's screen) to start a stream for it, answers
// later updates of exactly that rectangle as frames of it, and drops the video when the
// area stops updating. It knows rectangles and times only and reports through three
// callbacks. Everything but Command is called with the owner's lock held by the thread
// that delivers guest updates; Command comes from the output thread and touches only
// the command ring, which the lock "VD" guards.
#pragma once
#include "lock.h"
#include "utils.h"

#include <cstdint>

class CRDPDesktop;
struct VideoDetector;

struct VideoDetectorCallbacks {
    // A candidate became a video; non-zero when a stream was started for it.
    int (*found)(void* ctx, uint32_t id, const CRDPRect& rect, uint64_t timeMs);
    // The video ended: the owner deletes its stream and redraws the area as bitmaps.
    void (*dropped)(void* ctx, uint32_t id, const CRDPRect& rect);
    // Non-zero when the rectangle lies within the screen.
    int (*check)(void* ctx, const CRDPRect& rect);
};

enum : uint8_t { VD_COMMAND_DISABLE = 1, VD_COMMAND_ENABLE = 2, VD_COMMAND_RESET = 3 };

// Reads the settings through the owner's named-property queries (defaults without an
// owner). -2 without callbacks, -8 without memory.
int videoDetectorCreate(VideoDetector** out, const VideoDetectorCallbacks* callbacks, void* ctx, CRDPDesktop* server);
// Frees videos and candidates without calling back.
void videoDetectorDestroy(VideoDetector* detector);
// One guest update of the rectangle at timeMs: 1 when it is a frame of a detected video
// (*id is its id, or 0 for a frame that came too early), 0 otherwise.
int videoDetectorUpdate(VideoDetector* detector, const CRDPRect& rect, uint64_t timeMs, uint32_t* id);
// End of an update batch: ages out videos and candidates and runs one queued command.
void videoDetectorUpdateComplete(VideoDetector* detector, uint64_t timeMs);
// Drops every video (telling the owner when `notify`) and every candidate.
void videoDetectorReset(VideoDetector* detector, bool notify);
// Queues a command byte; the oldest is lost when 64 are waiting.
void videoDetectorCommand(VideoDetector* detector, uint8_t command);
// A named property as a decimal 64-bit number; the default when empty or missing.
int videoDetectorQueryProperty(CRDPDesktop* server, const char* name, int64_t* value, int64_t def);
// The next video id of the process, shared with directly started streams; never 0.
uint32_t videoDetectorNewId();
