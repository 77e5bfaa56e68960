/*
 * The Velkor photo library's C API: a HEIF file in, the picture as a viewer
 * shows it out. For C and for bindings of other languages; the C++ API is
 * <velkor/photo/Photo.h>.
 *
 * Handles are opaque. No C++ exception crosses this API: every function that
 * can fail returns a velkor_error* (NULL on success) carrying the one-line
 * message the velkor tool prints; the caller frees it with
 * velkor_error_free. On failure the out-parameters are left NULL.
 *
 * Threads: a velkor_photo may be used from several threads at once (every
 * function taking a const velkor_photo* or decoding from it); separate
 * photos are independent. A velkor_picture is read by any number of
 * threads, freed by one.
 */
#ifndef VELKOR_PHOTO_H
#define VELKOR_PHOTO_H

#include <stddef.h>
#include <stdint.h>

#include "velkor/photo/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velkor_photo velkor_photo;
typedef struct velkor_picture velkor_picture;
typedef struct velkor_error velkor_error;

typedef enum velkor_error_code {
    VELKOR_ERROR_INVALID_ARGUMENT = 1, /* the call is wrong: NULL, an option out of range, no such item */
    VELKOR_ERROR_IO = 2,               /* a file could not be read or written */
    VELKOR_ERROR_UNSUPPORTED = 3,      /* valid, but not what the library decodes */
    VELKOR_ERROR_BAD_FILE = 4,         /* malformed, damaged or beyond the limits */
    VELKOR_ERROR_OUT_OF_MEMORY = 5
} velkor_error_code;

VELKOR_PHOTO_API const char* velkor_error_message(const velkor_error* error);
VELKOR_PHOTO_API velkor_error_code velkor_error_get_code(const velkor_error* error);
VELKOR_PHOTO_API void velkor_error_free(velkor_error* error);

/* "MAJOR.MINOR.PATCH" */
VELKOR_PHOTO_API const char* velkor_version(void);

/* Loads the HEVC decoder's library (libavcodec) now rather than at the
 * first decode; opening and listing files never need it. */
VELKOR_PHOTO_API velkor_error* velkor_load_decoders(void);

/* ------------------------------------------------------------ opening */

/* The bytes are copied: the caller's buffer may go once this returns. */
VELKOR_PHOTO_API velkor_error* velkor_photo_open_memory(const void* data, size_t size, velkor_photo** out);
VELKOR_PHOTO_API velkor_error* velkor_photo_open_file(const char* path, velkor_photo** out);
VELKOR_PHOTO_API void velkor_photo_close(velkor_photo* photo);

/* ------------------------------------------------------------ the images */

typedef enum velkor_image_role {
    VELKOR_IMAGE_TOP_LEVEL = 0,
    VELKOR_IMAGE_THUMBNAIL = 1,
    VELKOR_IMAGE_AUXILIARY = 2
} velkor_image_role;

typedef enum velkor_auxiliary_kind {
    VELKOR_AUX_NONE = 0,
    VELKOR_AUX_ALPHA = 1,
    VELKOR_AUX_DEPTH = 2,
    VELKOR_AUX_OTHER = 3
} velkor_auxiliary_kind;

typedef struct velkor_image_info {
    uint32_t item_id;
    char item_type[5]; /* "hvc1", "grid", ... NUL-terminated */
    velkor_image_role role;
    int primary;
    uint32_t width; /* as shown, after rotation, mirroring and clean aperture */
    uint32_t height;
    uint32_t master_item_id; /* thumbnails and auxiliary images: the image they belong to */
    velkor_auxiliary_kind auxiliary_kind;
    int has_alpha;
    int premultiplied_alpha;
    int bit_depth;
    int decodable;
} velkor_image_info;

VELKOR_PHOTO_API uint32_t velkor_photo_primary_item(const velkor_photo* photo);
/* Top-level images first (the primary among them), then thumbnails and
 * auxiliary images. */
VELKOR_PHOTO_API size_t velkor_photo_image_count(const velkor_photo* photo);
VELKOR_PHOTO_API velkor_error* velkor_photo_image_info(const velkor_photo* photo, size_t index,
                                                       velkor_image_info* out);

/* ------------------------------------------------------------ decoding */

typedef enum velkor_chroma_upsampling {
    VELKOR_CHROMA_NEAREST = 0,
    VELKOR_CHROMA_BILINEAR = 1,
    VELKOR_CHROMA_BICUBIC = 2
} velkor_chroma_upsampling;

/*
 * Options of a decode. `size` comes first so that the structure can grow:
 * set it to sizeof(velkor_decode_options), or call velkor_decode_options_init,
 * which sets every field to its default. Fields beyond `size` take their
 * defaults.
 */
typedef struct velkor_decode_options {
    size_t size;
    uint32_t item_id;     /* 0: the primary image */
    uint32_t threads;     /* 0: every core; 1: the calling thread only */
    int has_region;       /* decode only region_x, region_y, region_width x region_height of the picture as shown */
    uint32_t region_x;
    uint32_t region_y;
    uint32_t region_width;
    uint32_t region_height;
    uint64_t max_pixels;  /* 0: the default, 2^28 samples per picture */
    velkor_chroma_upsampling chroma;
    int no_transform;     /* 1: without rotation, mirroring and clean aperture */
} velkor_decode_options;

VELKOR_PHOTO_API void velkor_decode_options_init(velkor_decode_options* options);

/* RGBA, 8 bits per sample, interleaved. With options NULL: the primary image on every core. */
VELKOR_PHOTO_API velkor_error* velkor_photo_decode_rgba8(velkor_photo* photo, const velkor_decode_options* options,
                                                         velkor_picture** out);

VELKOR_PHOTO_API uint32_t velkor_picture_width(const velkor_picture* picture);
VELKOR_PHOTO_API uint32_t velkor_picture_height(const velkor_picture* picture);
VELKOR_PHOTO_API size_t velkor_picture_stride(const velkor_picture* picture);
VELKOR_PHOTO_API const uint8_t* velkor_picture_data(const velkor_picture* picture);
/* 1 when the decoder concealed damage in the coded data. */
VELKOR_PHOTO_API int velkor_picture_damaged(const velkor_picture* picture);
VELKOR_PHOTO_API void velkor_picture_free(velkor_picture* picture);

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_PHOTO_H */
