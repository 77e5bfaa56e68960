/*
 * The Velkor photo library's C API: a HEIF file in, the picture as a viewer
 * shows it out, as pixels in memory or as a PNG, JPEG or YUV4MPEG2 file.
 * For C and for the bindings of other languages; the C++ API is
 * <velkor/photo/Photo.h>. The header is C89 (and C++).
 *
 * Handles are opaque: velkor_photo (an open file), velkor_picture (decoded
 * pixels), velkor_buffer (an encoded file in memory), velkor_report (what a
 * decode found), velkor_pool (threads that decodes share), velkor_error.
 *
 * Errors. No C++ exception crosses this API. Every function that can fail
 * returns a velkor_error* (NULL on success) with a code and the one-line
 * message the velkor tool prints; the caller frees it with
 * velkor_error_free. On failure the out-parameters are set to NULL (or 0).
 * Arguments are checked before anything is done: a NULL handle or
 * out-pointer, an enumeration value out of range, a size that is wrong,
 * an option out of its range are VELKOR_ERROR_INVALID_ARGUMENT. The
 * accessors that cannot fail (velkor_picture_width, ...) give 0 or NULL
 * for a NULL handle or an index out of range.
 *
 * Printing. The library writes nothing to stdout or stderr. What libavcodec
 * logs while the library decodes goes to the callback of
 * velkor_set_log_callback (by default nowhere), and the lines logged during
 * a call that fails stay with its error (velkor_error_log).
 *
 * Threads. A velkor_photo is immutable once opened: any number of threads
 * may use it at once (every function taking a const velkor_photo*).
 * Pictures, buffers and reports are values: any number of threads may read
 * one; the thread that frees it must be the last to use it. A velkor_pool
 * may be shared by any number of decodes on any threads at once. There is
 * no global lock on the decode path.
 *
 * Growing structures. Every options and information structure starts with
 * its `size` and only ever grows at its end, so that a program built
 * against an older or a newer header works with this library:
 *  - an options structure is read as `size` bytes over the defaults: the
 *    fields a shorter structure lacks take their defaults. Bytes beyond the
 *    structure this library knows are accepted when they are all zero (the
 *    defaults of newer fields) and refused otherwise;
 *  - of an information structure the library writes the fields that `size`
 *    covers, and zero-fills the bytes beyond the fields it knows.
 * A field is added this way: append it after the last field, never between
 * fields; make its zero value the behaviour before it existed; keep the
 * structure free of padding at its end (the last field ends at sizeof: add
 * a `reserved` field, zero, where needed, which a later field may take over;
 * the C API's test names each structure's last field);
 * and default it in the structure's _init function. A function is added
 * under the symbol version VELKOR_PHOTO_0 until the first release, and under
 * a new version node after it.
 */
#ifndef VELKOR_PHOTO_H
#define VELKOR_PHOTO_H

#include <stddef.h>
#include <stdint.h>

#include "velkor/photo/Export.h"

#ifdef __cplusplus
extern "C" {
/* In C++ the enumerations take any int, as they do in C. */
#define VELKOR_ENUM(name) enum name : int
#else
#define VELKOR_ENUM(name) enum name
#endif

typedef struct velkor_photo velkor_photo;
typedef struct velkor_picture velkor_picture;
typedef struct velkor_buffer velkor_buffer;
typedef struct velkor_report velkor_report;
typedef struct velkor_pool velkor_pool;
typedef struct velkor_error velkor_error;

/* ------------------------------------------------------------ errors */

typedef VELKOR_ENUM(velkor_error_code) {
    VELKOR_ERROR_INVALID_ARGUMENT = 1,    /* the call is wrong: NULL, an option out of range, no such item */
    VELKOR_ERROR_IO = 2,                  /* a file could not be read or written (the message says why) */
    VELKOR_ERROR_UNSUPPORTED = 3,         /* a valid file holding what the library does not decode */
    VELKOR_ERROR_BAD_FILE = 4,            /* malformed, damaged (also under `strict`) or beyond the limits */
    VELKOR_ERROR_OUT_OF_MEMORY = 5,
    VELKOR_ERROR_DECODER_UNAVAILABLE = 6  /* the decoder's library (libavcodec) is missing or cannot be loaded */
} velkor_error_code;

/* The one-line message ("" for NULL). */
VELKOR_PHOTO_API const char* velkor_error_message(const velkor_error* error);
/* VELKOR_ERROR_INVALID_ARGUMENT for NULL. */
VELKOR_PHOTO_API velkor_error_code velkor_error_get_code(const velkor_error* error);
/* What libavcodec logged during the call that failed, one line after
 * another, each ending in a line feed; "" when nothing. */
VELKOR_PHOTO_API const char* velkor_error_log(const velkor_error* error);
VELKOR_PHOTO_API void velkor_error_free(velkor_error* error);

/* ------------------------------------------------------------ the library */

/* "MAJOR.MINOR.PATCH" */
VELKOR_PHOTO_API const char* velkor_version(void);

/* The processors this process may use (its CPU affinity), at least 1. */
VELKOR_PHOTO_API uint32_t velkor_available_cores(void);

/* Removes the temporary files of the file outputs being written (each is
 * written beside its file and renamed onto it when complete).
 * Async-signal-safe: for an application's handler of SIGINT, SIGTERM or
 * SIGHUP to call before the process ends, so that an interrupted decode
 * leaves nothing behind. The library installs no handler itself. */
VELKOR_PHOTO_API void velkor_remove_partial_outputs(void);

/* Loads the HEVC decoder's library (libavcodec) now rather than at the
 * first decode, which otherwise pays for it. Opening and listing files
 * never need it. VELKOR_ERROR_DECODER_UNAVAILABLE when it cannot be
 * loaded. */
VELKOR_PHOTO_API velkor_error* velkor_load_decoders(void);

/* libavcodec's log levels. */
typedef VELKOR_ENUM(velkor_log_level) {
    VELKOR_LOG_ERROR = 16,
    VELKOR_LOG_WARNING = 24,
    VELKOR_LOG_INFO = 32,
    VELKOR_LOG_VERBOSE = 40,
    VELKOR_LOG_DEBUG = 48
} velkor_log_level;

/* Receives one line (without its line feed) that libavcodec or libswscale
 * logged while the library worked, at a level up to libavutil's
 * av_log_get_level() (VELKOR_LOG_INFO unless the program changed it). It
 * is called on the decoding threads, one call at a time, and must not call
 * the library. */
typedef void (*velkor_log_callback)(void* user, int32_t level, const char* line);

/* Process-wide; NULL (the default) drops the lines. Lines that libavutil
 * logs outside the library's calls (a program's own use of FFmpeg) go where
 * they went before (libavutil's default callback): to catch its lines the
 * library sets libavutil's log callback when it first decodes, in place of
 * any the program set before. */
VELKOR_PHOTO_API void velkor_set_log_callback(velkor_log_callback callback, void* user);

/* ------------------------------------------------------------ names */

/* The names a front end prints or reads for the values of the API's
 * enumerations, one table for the velkor tool and every binding. */
typedef VELKOR_ENUM(velkor_names) {
    VELKOR_NAMES_ERROR_CODE = 0,        /* "invalid-argument", "io", "unsupported", "bad-file", "out-of-memory", "decoder-unavailable" */
    VELKOR_NAMES_IMAGE_ROLE = 1,        /* "top-level", "thumbnail", "auxiliary" */
    VELKOR_NAMES_AUXILIARY_KIND = 2,    /* "none", "alpha", "depth", "other" */
    VELKOR_NAMES_CHROMA = 3,            /* "unknown", "4:0:0", "4:2:0", "4:2:2", "4:4:4" */
    VELKOR_NAMES_PIXEL_FORMAT = 4,      /* "yuv", "rgb8", "rgba8", "rgb16", "rgba16" */
    VELKOR_NAMES_CHROMA_UPSAMPLING = 5, /* "nearest", "bilinear", "bicubic" */
    VELKOR_NAMES_FILE_FORMAT = 6,       /* "png", "jpeg", "y4m" */
    VELKOR_NAMES_PNG16 = 7,             /* "scale", "shift" */
    VELKOR_NAMES_METADATA_KIND = 8,     /* "exif", "xmp", "icc" */
    VELKOR_NAMES_LOG_LEVEL = 9,         /* "error", "warning", "info", "verbose", "debug" */
    VELKOR_NAMES_GAIN_MAP_KIND = 10     /* "none", "apple", "iso" */
} velkor_names;

/* The name of a value; NULL when the table has no such value (or there is
 * no such table). */
VELKOR_PHOTO_API const char* velkor_name(velkor_names table, int32_t value);
/* The value of a name (exactly as velkor_name gives it); -1 when the table
 * has no such name, the name is NULL or there is no such table. */
VELKOR_PHOTO_API int32_t velkor_name_value(velkor_names table, const char* name);

/* ------------------------------------------------------------ pools */

/* The most threads a pool or a decode takes. */
#define VELKOR_MAX_THREADS 1024

/* Threads for decodes to share: 0 for every core this process may use. At
 * most VELKOR_MAX_THREADS. The decodes and encodes of any number of threads at once may
 * run on one pool (velkor_decode_options.pool); a thread waiting for its
 * tasks runs them itself, so each always makes progress. */
VELKOR_PHOTO_API velkor_error* velkor_pool_create(uint32_t threads, velkor_pool** out);
VELKOR_PHOTO_API uint32_t velkor_pool_threads(const velkor_pool* pool);
/* After the last decode that uses it has returned. */
VELKOR_PHOTO_API void velkor_pool_free(velkor_pool* pool);

/* ------------------------------------------------------------ opening */

/* A file by path, read whole into memory (not mapped: a file that another
 * process shortened while it was mapped would crash the reader). */
VELKOR_PHOTO_API velkor_error* velkor_photo_open_file(const char* path, velkor_photo** out);
/* The bytes are copied: the caller's buffer may go once this returns. */
VELKOR_PHOTO_API velkor_error* velkor_photo_open_memory(const void* data, size_t size, velkor_photo** out);

/* Called once the library no longer reads borrowed bytes. */
typedef void (*velkor_release_callback)(void* user);

/* The bytes are borrowed, not copied: they must stay unchanged until the
 * library calls release(user), which it does exactly once (from the thread
 * that closes the photo; at once, before returning, when the open fails or
 * is refused). release may be NULL. */
VELKOR_PHOTO_API velkor_error* velkor_photo_open_borrowed(const void* data, size_t size,
                                                          velkor_release_callback release, void* user,
                                                          velkor_photo** out);
/* Pictures, buffers and reports stay valid after their photo is closed;
 * what velkor_photo_metadata and velkor_photo_image_info point to does
 * not. */
VELKOR_PHOTO_API void velkor_photo_close(velkor_photo* photo);

/* ------------------------------------------------------------ the images */

typedef VELKOR_ENUM(velkor_image_role) {
    VELKOR_IMAGE_TOP_LEVEL = 0, /* an image viewers list (the primary among them) */
    VELKOR_IMAGE_THUMBNAIL = 1, /* a thumbnail of another image */
    VELKOR_IMAGE_AUXILIARY = 2  /* an auxiliary image of another: alpha, depth, ... */
} velkor_image_role;

typedef VELKOR_ENUM(velkor_auxiliary_kind) {
    VELKOR_AUX_NONE = 0,
    VELKOR_AUX_ALPHA = 1,
    VELKOR_AUX_DEPTH = 2,
    VELKOR_AUX_OTHER = 3
} velkor_auxiliary_kind;

typedef VELKOR_ENUM(velkor_chroma) {
    VELKOR_CHROMA_UNKNOWN = 0,
    VELKOR_CHROMA_400 = 1, /* gray */
    VELKOR_CHROMA_420 = 2,
    VELKOR_CHROMA_422 = 3,
    VELKOR_CHROMA_444 = 4
} velkor_chroma;

typedef struct velkor_image_info {
    size_t size;             /* set by the caller: sizeof(velkor_image_info) */
    uint32_t item_id;
    uint32_t master_item_id; /* thumbnails and auxiliary images: the image they belong to; else 0 */
    char item_type[8];       /* "hvc1", "grid", "iovl", "iden", ...: NUL-terminated */
    int32_t role;            /* velkor_image_role */
    int32_t primary;         /* 1 for the image a viewer shows */
    uint32_t width;          /* as shown: after rotation, mirroring and clean aperture */
    uint32_t height;
    int32_t auxiliary_kind;  /* velkor_auxiliary_kind */
    int32_t has_alpha;       /* top-level images: whether an alpha image comes with it */
    int32_t premultiplied_alpha;
    int32_t bit_depth;       /* of the coded luma; 0 when the file does not say */
    int32_t chroma;          /* velkor_chroma of the coded samples */
    int32_t decodable;       /* 0: velkor_photo_decode refuses it, not_decodable_reason says why */
    /* The file's colour description (nclx) of the image, ITU-T H.273 code
     * points; 2 (unspecified) when it has none. The ICC profile is
     * velkor_photo_metadata's. */
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    int32_t full_range;
    /* Valid while the photo is open; "" when there is none. */
    const char* auxiliary_type;       /* the URN of an auxiliary image's type */
    const char* not_decodable_reason; /* the message velkor_photo_decode would give */
    /* Top-level images: the HDR gain map (velkor_gain_map_kind), its image
     * item and the headroom in stops; velkor_photo_gain_map has the rest. */
    int32_t gain_map_kind;
    uint32_t gain_map_item_id;
    double gain_map_headroom;
    /* How the coded pictures are coded (of a derived image: its first
     * input's): "HEVC", "AV1", "AVC" or "JPEG", NUL-terminated; "" when it
     * cannot be decoded. */
    char codec[8];
} velkor_image_info;

/* The item ID of the image a viewer shows. 0 for NULL. */
VELKOR_PHOTO_API uint32_t velkor_photo_primary_item(const velkor_photo* photo);
/* Top-level images first (the primary among them), then thumbnails and
 * auxiliary images. 0 for NULL. */
VELKOR_PHOTO_API size_t velkor_photo_image_count(const velkor_photo* photo);
/* out->size must be set (any size from sizeof(size_t)). */
VELKOR_PHOTO_API velkor_error* velkor_photo_image_info(const velkor_photo* photo, size_t index,
                                                       velkor_image_info* out);

/* HDR gain maps: a photo stored as its SDR picture and a map of how much
 * brighter than SDR white each part of it is in the HDR rendition. */
typedef VELKOR_ENUM(velkor_gain_map_kind) {
    VELKOR_GAIN_MAP_NONE = 0,
    VELKOR_GAIN_MAP_APPLE = 1, /* auxiliary image urn:com:apple:photo:2020:aux:hdrgainmap, headroom from the maker note */
    VELKOR_GAIN_MAP_ISO = 2    /* ISO 21496-1: a 'tmap' derived image of the base image and its gain map */
} velkor_gain_map_kind;

/* An image's gain map. Headrooms, the map's range and the offsets as ISO
 * 21496-1 has them (stops; offsets in linear light, SDR white 1); one
 * channel gives the same value in all three. */
typedef struct velkor_gain_map {
    size_t size;           /* set by the caller: sizeof(velkor_gain_map) */
    int32_t kind;          /* velkor_gain_map_kind */
    uint32_t item_id;      /* the gain map's image item */
    uint32_t tmap_item_id; /* ISO: the 'tmap' item */
    uint32_t width;        /* the gain map's size */
    uint32_t height;
    int32_t usable;        /* 1: applied by an HDR decode and kept by JPEG output; 0: `problem` says why not */
    double headroom;       /* stops of the HDR rendition above SDR white */
    /* Apple: the maker note's tags 33 and 48 (48 taken as 0 when absent). */
    int32_t has_maker_note_33;
    int32_t has_maker_note_48;
    double maker_note_33;
    double maker_note_48;
    /* ISO 21496-1 metadata. */
    int32_t minimum_version;
    int32_t writer_version;
    int32_t multi_channel;
    int32_t use_base_colour_space;
    int32_t backward_direction;
    int32_t reserved; /* zero */
    double base_hdr_headroom;
    double alternate_hdr_headroom;
    double gain_map_min[3];
    double gain_map_max[3];
    double gamma[3];
    double base_offset[3];
    double alternate_offset[3];
    /* Valid while the photo is open; "" when there is none. */
    const char* apple_version; /* the XMP's HDRGainMap:HDRGainMapVersion */
    const char* problem;       /* why it cannot be applied or kept */
} velkor_gain_map;

/* The gain map of an image (item_id 0: the primary image); kind NONE when
 * it has none. out->size must be set. */
VELKOR_PHOTO_API velkor_error* velkor_photo_gain_map(const velkor_photo* photo, uint32_t item_id,
                                                     velkor_gain_map* out);

typedef VELKOR_ENUM(velkor_metadata_kind) {
    VELKOR_METADATA_EXIF = 0, /* the TIFF data: from the TIFF header on */
    VELKOR_METADATA_XMP = 1,
    VELKOR_METADATA_ICC = 2   /* the ICC profile of the image's colour description */
} velkor_metadata_kind;

/* An image's metadata (item_id 0: the primary image). *data stays valid
 * while the photo is open. Metadata the image does not have gives
 * *data NULL and *size 0, which is not an error. */
VELKOR_PHOTO_API velkor_error* velkor_photo_metadata(const velkor_photo* photo, uint32_t item_id,
                                                     velkor_metadata_kind kind, const uint8_t** data,
                                                     size_t* size);

/* ------------------------------------------------------------ image sequences */

/* A track of the file: an image sequence (handler "pict": bursts,
 * animations) or a video ("vide"); other tracks are listed too, not
 * decodable. */
typedef struct velkor_track_info {
    size_t size;          /* set by the caller: sizeof(velkor_track_info) */
    uint32_t track_id;
    char handler[8];      /* "pict", "vide", ...: NUL-terminated */
    char codec[8];        /* the samples' sample entry type: "hvc1", "hev1", "avc1", "av01", ... */
    uint32_t width;       /* of each frame */
    uint32_t height;
    uint32_t frame_count; /* the frames shown (after the track's edit list) */
    uint32_t timescale;   /* units of a second */
    uint64_t duration;    /* of all frames, in timescale units */
    uint64_t rate_num;    /* frames a second: rate_num / rate_den */
    uint64_t rate_den;
    int32_t bit_depth;    /* of the coded luma; 0 when the configuration does not say */
    int32_t chroma;       /* velkor_chroma of the coded samples */
    int32_t is_default;   /* 1 for the track decoded when the options name none: the first image
                             sequence track, else the first video track */
    int32_t decodable;    /* 0: its frames are refused, not_decodable_reason says why */
    const char* not_decodable_reason; /* valid while the photo is open; "" when decodable */
} velkor_track_info;

/* The tracks in file order. 0 for NULL. */
VELKOR_PHOTO_API size_t velkor_photo_track_count(const velkor_photo* photo);
/* out->size must be set (any size from sizeof(size_t)). */
VELKOR_PHOTO_API velkor_error* velkor_photo_track_info(const velkor_photo* photo, size_t index,
                                                       velkor_track_info* out);

/* ------------------------------------------------------------ decoding */

typedef VELKOR_ENUM(velkor_pixel_format) {
    VELKOR_PIXEL_YUV = 0,   /* planar Y, Cb, Cr (or Y alone) as coded, 8 to 16 bits; alpha apart */
    VELKOR_PIXEL_RGB8 = 1,  /* interleaved R, G, B, one byte each */
    VELKOR_PIXEL_RGBA8 = 2, /* interleaved R, G, B, A (straight alpha), one byte each */
    VELKOR_PIXEL_RGB16 = 3, /* interleaved uint16_t R, G, B in the machine's byte order, 0 to 65535 */
    VELKOR_PIXEL_RGBA16 = 4 /* interleaved uint16_t R, G, B, A in the machine's byte order, 0 to 65535 */
} velkor_pixel_format;

/* How subsampled chroma is brought to full resolution for RGB. */
typedef VELKOR_ENUM(velkor_chroma_upsampling) {
    VELKOR_CHROMA_NEAREST = 0, /* each sample repeated, as heif-convert does */
    VELKOR_CHROMA_BILINEAR = 1,
    VELKOR_CHROMA_BICUBIC = 2
} velkor_chroma_upsampling;

/*
 * Options of a decode. Every field's zero value is its default, so
 * velkor_decode_options_init (or zero-filling and setting size) gives the
 * primary image, as a viewer shows it, on every core. A NULL options
 * pointer means the same.
 */
typedef struct velkor_decode_options {
    size_t size;          /* sizeof(velkor_decode_options) */
    velkor_pool* pool;    /* threads to run on; NULL: threads of this decode's own (`threads`) */
    uint64_t max_pixels;  /* pictures of more samples are refused before any allocation; 0: 2^28 */
    uint32_t item_id;     /* 0: the primary image */
    uint32_t threads;     /* without a pool: 0 every core, 1 the calling thread only; at most
                             VELKOR_MAX_THREADS */
    int32_t has_region;   /* 1: only the rectangle below of the picture as shown */
    uint32_t region_x;
    uint32_t region_y;
    uint32_t region_width;
    uint32_t region_height;
    int32_t chroma;       /* velkor_chroma_upsampling of an RGB decode (encoding: velkor_encode_options) */
    int32_t no_transform; /* 1: the image as reconstructed, without rotation, mirroring and clean aperture */
    int32_t no_alpha;     /* 1: without the alpha image (RGBA then opaque) */
    int32_t strict;       /* 1: a picture in which the decoder concealed damage is refused (BAD_FILE) */
    int32_t trim_memory;  /* 1: after the decode give the memory its decoders freed back to the
                             system (glibc's malloc_trim, which walks every arena of the process) */
    int32_t hdr;          /* 1: the HDR rendition (RGB16 and RGBA16 pictures, PNG files): the gain map
                             applied, BT.2100 PQ (SDR white 203 cd/m2), the base image's primaries; an
                             image without a gain map gives its SDR picture in PQ */
    int32_t has_headroom; /* 1: render for a display of `headroom` stops above SDR white (else the file's) */
    double headroom;      /* 0 to 16 */
    uint32_t fit_width;   /* fit: scale the picture as shown (or its region) down to the largest size */
    uint32_t fit_height;  /*   of its aspect inside this box, never up; 0: no bound on that side */
    int32_t no_embedded_thumbnail; /* 1: a fit scales the picture itself, never the file's thumbnail
                                      (which otherwise stands in where it is as large and of the
                                      picture's aspect: velkor_report_thumbnail_item) */
    /* A frame of a track in place of an image item: decoded when has_frame
     * is 1, when track_id is given, or when the file has no image items.
     * track_id 0: the default track (velkor_track_info.is_default); frame
     * counts from 0 in the order the frames are shown. A frame has no
     * transforms or alpha. An encode to YUV4MPEG2 of a track without
     * has_frame holds every frame, at the track's rate. */
    int32_t has_frame;
    uint32_t frame;
    uint32_t track_id;
} velkor_decode_options;

/* Zero-fills and sets size. */
VELKOR_PHOTO_API void velkor_decode_options_init(velkor_decode_options* options);

VELKOR_PHOTO_API velkor_error* velkor_photo_decode(const velkor_photo* photo, velkor_pixel_format format,
                                                   const velkor_decode_options* options, velkor_picture** out);
/* velkor_photo_decode with VELKOR_PIXEL_RGBA8. */
VELKOR_PHOTO_API velkor_error* velkor_photo_decode_rgba8(const velkor_photo* photo,
                                                         const velkor_decode_options* options,
                                                         velkor_picture** out);

/* ------------------------------------------------------------ pictures */

VELKOR_PHOTO_API velkor_pixel_format velkor_picture_format(const velkor_picture* picture);
VELKOR_PHOTO_API uint32_t velkor_picture_width(const velkor_picture* picture);
VELKOR_PHOTO_API uint32_t velkor_picture_height(const velkor_picture* picture);
/* YUV: the coded bit depth (8 to 16) and chroma layout. RGB: 8 or 16, and
 * VELKOR_CHROMA_444. */
VELKOR_PHOTO_API int32_t velkor_picture_bit_depth(const velkor_picture* picture);
VELKOR_PHOTO_API velkor_chroma velkor_picture_chroma(const velkor_picture* picture);
/* YUV with subsampled chroma: 1 when the picture's first luma column (row)
 * is the second of the two that its first chroma sample covers (after a
 * crop at an odd offset, or a mirror or turn of an odd-sized picture), so
 * that luma column x is covered by chroma column (x + 1) >> 1; else 0. Then
 * a chroma plane is (width + phase + 1) >> 1 samples wide (high). Always
 * 0 for RGB and on an axis that is not subsampled. */
VELKOR_PHOTO_API uint32_t velkor_picture_chroma_phase_x(const velkor_picture* picture);
VELKOR_PHOTO_API uint32_t velkor_picture_chroma_phase_y(const velkor_picture* picture);

/* YUV: 3 (Y, Cb, Cr) or 1 (gray). RGB: 1. Each plane's samples at its own
 * size; samples above 8 bits are uint16_t in the machine's byte order. The
 * data is the picture's own: it may be written while the picture lives. */
VELKOR_PHOTO_API int32_t velkor_picture_plane_count(const velkor_picture* picture);
VELKOR_PHOTO_API uint32_t velkor_picture_plane_width(const velkor_picture* picture, int32_t plane);
VELKOR_PHOTO_API uint32_t velkor_picture_plane_height(const velkor_picture* picture, int32_t plane);
VELKOR_PHOTO_API size_t velkor_picture_plane_stride(const velkor_picture* picture, int32_t plane);
VELKOR_PHOTO_API const uint8_t* velkor_picture_plane_data(const velkor_picture* picture, int32_t plane);
/* Plane 0. */
VELKOR_PHOTO_API size_t velkor_picture_stride(const velkor_picture* picture);
VELKOR_PHOTO_API const uint8_t* velkor_picture_data(const velkor_picture* picture);

/* YUV: the alpha image's samples at the picture's size (RGBA formats hold
 * alpha in their plane). The colour samples are as coded: premultiplied by
 * alpha when velkor_picture_alpha_premultiplied (RGB has it undone). */
VELKOR_PHOTO_API int32_t velkor_picture_has_alpha(const velkor_picture* picture);
VELKOR_PHOTO_API int32_t velkor_picture_alpha_premultiplied(const velkor_picture* picture);
VELKOR_PHOTO_API int32_t velkor_picture_alpha_bit_depth(const velkor_picture* picture);
VELKOR_PHOTO_API size_t velkor_picture_alpha_stride(const velkor_picture* picture);
VELKOR_PHOTO_API const uint8_t* velkor_picture_alpha_data(const velkor_picture* picture);

/* A colour description: ITU-T H.273 code points (2: unspecified) and an
 * ICC profile (NULL and 0 when there is none). */
typedef struct velkor_colour {
    size_t size; /* set by the caller: sizeof(velkor_colour) */
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    int32_t full_range;
    const uint8_t* icc; /* valid while the picture lives */
    size_t icc_size;
} velkor_colour;

/* The decoded picture's: the file's nclx, else the coded stream's, and the
 * file's ICC profile. out->size must be set. */
VELKOR_PHOTO_API velkor_error* velkor_picture_colour(const velkor_picture* picture, velkor_colour* out);

/* 1 when the decoder concealed damage in the coded data (the picture is
 * shown, but not as encoded); the report says what. */
VELKOR_PHOTO_API int32_t velkor_picture_damaged(const velkor_picture* picture);
/* Receives the frames of velkor_photo_decode_frames in order, one call at
 * a time on the calling thread: the picture, which is the callback's (to
 * free with velkor_picture_free), or, for a frame that failed, NULL and
 * the error (the library's, valid during the call). Returns 0 to go on,
 * anything else to stop. */
typedef int32_t (*velkor_frame_callback)(void* user, uint32_t frame, velkor_picture* picture,
                                         const velkor_error* error);

/* Decodes frames [first, first + count) of a track (options->track_id; 0
 * the default) in one pass of one decoder, in the order they are shown,
 * and hands each to the callback as it is done: much less work than a
 * velkor_photo_decode per frame, which decodes each from the sync sample
 * before it. A frame that fails is handed on with its error and the
 * others go on; the call fails for what stops all of them (no such track
 * or frames, a track that cannot be decoded), and with VELKOR_ERROR_IO
 * when the callback stops it. */
VELKOR_PHOTO_API velkor_error* velkor_photo_decode_frames(const velkor_photo* photo, velkor_pixel_format format,
                                                          uint32_t first, uint32_t count,
                                                          const velkor_decode_options* options,
                                                          velkor_frame_callback callback, void* user);
/* The picture's report, valid while the picture lives. */
VELKOR_PHOTO_API const velkor_report* velkor_picture_report(const velkor_picture* picture);
VELKOR_PHOTO_API void velkor_picture_free(velkor_picture* picture);

/* ------------------------------------------------------------ reports */

/* What a decode found: the item decoded, the size of what it gave, and
 * the damage the decoder concealed (one warning line per finding; and
 * metadata left out of a file, said why). */
VELKOR_PHOTO_API uint32_t velkor_report_item(const velkor_report* report);
VELKOR_PHOTO_API uint32_t velkor_report_width(const velkor_report* report);
VELKOR_PHOTO_API uint32_t velkor_report_height(const velkor_report* report);
/* The embedded thumbnail a fit scaled in place of the image, else 0. */
VELKOR_PHOTO_API uint32_t velkor_report_thumbnail_item(const velkor_report* report);
VELKOR_PHOTO_API int32_t velkor_report_damaged(const velkor_report* report);
/* Of a track's frames: the track (0 for an image item), the first frame
 * and how many (every frame of a YUV4MPEG2 stream, else 1). */
VELKOR_PHOTO_API uint32_t velkor_report_track(const velkor_report* report);
VELKOR_PHOTO_API uint32_t velkor_report_frame(const velkor_report* report);
VELKOR_PHOTO_API uint32_t velkor_report_frame_count(const velkor_report* report);
VELKOR_PHOTO_API size_t velkor_report_warning_count(const velkor_report* report);
/* NULL when index is out of range. */
VELKOR_PHOTO_API const char* velkor_report_warning(const velkor_report* report, size_t index);
/* Only reports of velkor_photo_encode_file_report; those of pictures and
 * buffers go with them. */
VELKOR_PHOTO_API void velkor_report_free(velkor_report* report);

/* ------------------------------------------------------------ encoding */

typedef VELKOR_ENUM(velkor_file_format) {
    VELKOR_FORMAT_PNG = 0,
    VELKOR_FORMAT_JPEG = 1,
    VELKOR_FORMAT_Y4M = 2 /* YUV4MPEG2: the samples as coded */
} velkor_file_format;

/* How 16-bit PNG holds samples of 9 to 15 bits. Both write an sBIT chunk
 * with the source's bit depths. */
typedef VELKOR_ENUM(velkor_png16) {
    VELKOR_PNG16_SCALE = 0, /* scaled to the whole 16-bit range: white is 65535 */
    VELKOR_PNG16_SHIFT = 1  /* shifted left, the low bits zero, as heif-convert writes */
} velkor_png16;

/* Options of an encode; velkor_encode_options_init sets the defaults (NULL
 * options mean them). */
typedef struct velkor_encode_options {
    size_t size;       /* sizeof(velkor_encode_options) */
    int32_t format;    /* velkor_file_format; PNG */
    int32_t quality;   /* JPEG, 1 to 100; 90 */
    int32_t png_level; /* 0 (stored) to 9 (smallest); 6 */
    int32_t png16;     /* velkor_png16; SCALE */
    int32_t jpeg444;   /* 1: JPEG chroma 4:4:4 (else 4:2:0, or 4:4:4 from a 4:4:4 source); 0 */
    int32_t metadata;  /* 1: the file's Exif (orientation set to 1 when the picture is turned as
                          shown), XMP and ICC profile into the output; 1 */
    int32_t chroma;    /* velkor_chroma_upsampling of PNG and JPEG from subsampled chroma; NEAREST */
    int32_t no_gain_map; /* 1: a JPEG of an image with a gain map is the SDR picture alone (else an
                            Ultra HDR / ISO 21496-1 JPEG that keeps the gain map); 0 */
    int32_t png_bit_depth; /* PNG bits per sample: 0 for 8, or 16 where the source or its alpha has more
                              than 8; 8 (the samples of an RGB8 decode) or 16 (full range) to choose.
                              The HDR rendition is 16 bits, a held RGB picture its own; 0 */
    int32_t reserved;      /* zero */
} velkor_encode_options;

VELKOR_PHOTO_API void velkor_encode_options_init(velkor_encode_options* options);

/* Decodes an image and encodes it in memory: the bytes of the file
 * `velkor decode` writes with the same options. The buffer holds the
 * decode's report. */
VELKOR_PHOTO_API velkor_error* velkor_photo_encode(const velkor_photo* photo, const velkor_decode_options* decode,
                                                   const velkor_encode_options* encode, velkor_buffer** out);
/* The same to a file: written beside it under a temporary name and renamed
 * when complete, so that a failure leaves what was at the path as it was.
 * "-" is the standard output. */
VELKOR_PHOTO_API velkor_error* velkor_photo_encode_file(const velkor_photo* photo,
                                                        const velkor_decode_options* decode,
                                                        const velkor_encode_options* encode, const char* path);
/* velkor_photo_encode_file, with the decode's report (freed by the caller
 * with velkor_report_free); report may be NULL. */
VELKOR_PHOTO_API velkor_error* velkor_photo_encode_file_report(const velkor_photo* photo,
                                                               const velkor_decode_options* decode,
                                                               const velkor_encode_options* encode,
                                                               const char* path, velkor_report** report);

/* Receives the encoded file's bytes in order, in pieces, one call at a
 * time (from the calling thread or one of the decode's threads); returns 0
 * to go on, anything else to stop the encode (VELKOR_ERROR_IO). */
typedef int32_t (*velkor_write_callback)(void* user, const uint8_t* data, size_t size);

/* The same, streamed to a callback as it is encoded; report may be NULL. */
VELKOR_PHOTO_API velkor_error* velkor_photo_encode_to(const velkor_photo* photo, const velkor_decode_options* decode,
                                                      const velkor_encode_options* encode,
                                                      velkor_write_callback write, void* user,
                                                      velkor_report** report);

/* Encodes a decoded picture: YUV to any format, RGB to PNG or JPEG. The
 * pool may be NULL (threads of its own, every core). */
VELKOR_PHOTO_API velkor_error* velkor_picture_encode(const velkor_picture* picture,
                                                     const velkor_encode_options* encode, velkor_pool* pool,
                                                     velkor_buffer** out);

VELKOR_PHOTO_API const uint8_t* velkor_buffer_data(const velkor_buffer* buffer);
VELKOR_PHOTO_API size_t velkor_buffer_size(const velkor_buffer* buffer);
/* The decode's report (of velkor_photo_encode; of velkor_picture_encode,
 * the picture's), valid while the buffer lives. */
VELKOR_PHOTO_API const velkor_report* velkor_buffer_report(const velkor_buffer* buffer);
VELKOR_PHOTO_API void velkor_buffer_free(velkor_buffer* buffer);

#ifdef __cplusplus
}
#endif

#undef VELKOR_ENUM

#endif /* VELKOR_PHOTO_H */
