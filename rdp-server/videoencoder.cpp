/*
 * Compresses 32-bit BGRX pictures to JPEG in memory with libjpeg. An encoder is created once, used
 * for one picture after another and then destroyed. libjpeg reports fatal errors by calling
 * error_exit, which jumps back into the entry point that called the library, so each of those sets
 * its own jump target first. The target and the output buffer lie in the encoder, so it can serve
 * only one call at a time.
 */
#include "videoencoder.h"

#include "log.h"
#include "utils.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

void* (*videoEncoderRealloc)(void* block, size_t cb) = [](void* block, size_t cb) {
    // Grown buffers end in CrtMemFree, so a replacement must return blocks of the runtime's heap.
    return CrtMemReallocTag(block, cb, CRT_MEM_TAG);
};

// The compressor with its error manager and memory destination. The jump target
// belongs to the call in progress: the error exit returns there.
struct VideoEncoder {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_destination_mgr dest;
    jmp_buf jump;
    // Output of the encode call in progress; null between calls.
    uint8_t* buffer;
    size_t size;
};

namespace {

VideoEncoder* encoder_of(j_common_ptr cinfo) {
    return reinterpret_cast<VideoEncoder*>(reinterpret_cast<uint8_t*>(cinfo) - offsetof(VideoEncoder, cinfo));
}

[[noreturn]] void error_exit(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX] = "format_message is NULL";
    if (cinfo->err->format_message) cinfo->err->format_message(cinfo, text);
    CRDP_LOG_LIMITED(1000, "libjpeg failure: %d: [%s]\n", cinfo->err->msg_code, text);
    // libjpeg does not expect error_exit to return, so control has to leave by the jump.
    longjmp(encoder_of(cinfo)->jump, 1);
}

// Replaces libjpeg's default, which prints to stderr.
void output_message(j_common_ptr) {}

// Nothing to do here: videoEncoderEncode sets the output pointers before it starts the compressor.
void init_destination(j_compress_ptr) {}
void term_destination(j_compress_ptr) {}

// Called when the buffer is full: it doubles and the write goes on at the same offset.
boolean empty_output_buffer(j_compress_ptr cinfo) {
    VideoEncoder* e = encoder_of(reinterpret_cast<j_common_ptr>(cinfo));
    size_t used = e->size - cinfo->dest->free_in_buffer;
    size_t grown = e->size * 2;
    auto* buffer = static_cast<uint8_t*>(videoEncoderRealloc(e->buffer, grown));
    // Does not return. e->buffer still holds the old block, which the error path in
    // videoEncoderEncode frees.
    if (!buffer) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1000);
    e->buffer = buffer;
    e->size = grown;
    cinfo->dest->next_output_byte = buffer + used;
    cinfo->dest->free_in_buffer = grown - used;
    return TRUE;
}

void free_call(VideoEncoder* e, JSAMPROW* rows) {
    CrtMemFree(rows);
    CrtMemFree(e->buffer);
    e->buffer = nullptr;
    e->size = 0;
}

}  // namespace

int videoEncoderCreate(VideoEncoder** out) {
    *out = nullptr;
    auto* e = static_cast<VideoEncoder*>(CrtMemAllocZTag(sizeof(VideoEncoder), CRT_MEM_TAG));
    if (!e) return CRT_E_NO_MEMORY;
    e->cinfo.err = jpeg_std_error(&e->err);
    e->err.error_exit = error_exit;
    e->err.output_message = output_message;
    e->dest.init_destination = init_destination;
    e->dest.empty_output_buffer = empty_output_buffer;
    e->dest.term_destination = term_destination;
    // Set before jpeg_CreateCompress, which can itself fail, for example on a library version
    // mismatch.
    if (setjmp(e->jump)) {
        jpeg_destroy_compress(&e->cinfo);
        CrtMemFree(e);
        return CRT_E_NOT_SUPPORTED;
    }
    jpeg_CreateCompress(&e->cinfo, JPEG_LIB_VERSION, sizeof(e->cinfo));
    // Must come after jpeg_CreateCompress, which zeroes the structure apart from its error manager
    // and client data.
    e->cinfo.dest = &e->dest;
    *out = e;
    return CRT_OK;
}

// Nothing between the jump target and the library calls owns a resource of its own:
// the error exit jumps over every frame in between.
int videoEncoderEncode(VideoEncoder* e, int quality, uint8_t** jpeg, uint32_t* size, const uint8_t* pixels,
                       uint32_t width, uint32_t height) {
    *jpeg = nullptr;
    *size = 0;
    quality = quality < 1 ? 1 : quality > 95 ? 95 : quality;
    // A first guess of half a byte per pixel: 1920x1080 gives 1036800 bytes. At least 1 is used,
    // as doubling 0 would never grow.
    uint32_t initial = width * 4 * height / 8;
    e->size = initial ? initial : 1;
    e->buffer = static_cast<uint8_t*>(CrtMemAllocTag(e->size, CRT_MEM_TAG));
    auto* rows = static_cast<JSAMPROW*>(CrtMemAllocTag(sizeof(JSAMPROW) * (height ? height : 1), CRT_MEM_TAG));
    if (!e->buffer || !rows) {
        free_call(e, rows);
        return CRT_E_NO_MEMORY;
    }
    // rows is not changed after this point, so its value is still defined when the error exit
    // jumps back.
    if (setjmp(e->jump)) {
        jpeg_abort_compress(&e->cinfo);
        free_call(e, rows);
        return CRT_E_NOT_SUPPORTED;
    }
    jpeg_compress_struct& c = e->cinfo;
    e->dest.next_output_byte = e->buffer;
    e->dest.free_in_buffer = e->size;
    c.image_width = width;
    c.image_height = height;
    c.input_components = 4;
    c.in_color_space = JCS_EXT_BGRX;
    c.data_precision = 8;
    // Needs in_color_space to be set already, and resets quality and dct_method, so both are
    // chosen after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.dct_method = JDCT_IFAST;
    for (uint32_t i = 0; i < height; i++) rows[i] = const_cast<JSAMPROW>(pixels + size_t(i) * width * 4);
    // TRUE writes all tables again, which makes each picture a complete JPEG although the
    // compressor is reused.
    jpeg_start_compress(&c, TRUE);
    // One call may take fewer rows than offered, so the loop goes on from next_scanline.
    while (c.next_scanline < c.image_height)
        jpeg_write_scanlines(&c, rows + c.next_scanline, c.image_height - c.next_scanline);
    jpeg_finish_compress(&c);
    CrtMemFree(rows);
    *jpeg = e->buffer;
    *size = uint32_t(e->size - e->dest.free_in_buffer);
    // The buffer now belongs to the caller, and the encoder forgets it.
    e->buffer = nullptr;
    e->size = 0;
    return CRT_OK;
}

int videoEncoderDestroy(VideoEncoder* e) {
    if (!e) return CRT_OK;
    // The target left by an earlier call lies in a function that has returned, so a new one is
    // set.
    if (setjmp(e->jump)) return 1;
    jpeg_destroy_compress(&e->cinfo);
    CrtMemFree(e);
    return CRT_OK;
}
