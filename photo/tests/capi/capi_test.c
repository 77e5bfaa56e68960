/*
 * The C API as a C program built through pkg-config alone sees it: every
 * entry point, the bad arguments of each (NULL, enumerations and integers
 * out of range, structure sizes of older and newer headers), the outputs
 * against the velkor tool's files, errors with their codes, messages and
 * logs, and one pool and one photo shared by many threads.
 *
 *   capi_test FIXTURES VELKOR WORK      (make_capi_fixtures wrote FIXTURES)
 *   capi_test --no-decoder FIXTURES     (run with libavcodec hidden)
 *
 * It prints "capi: ok" and nothing else when every check holds; the library
 * itself must print nothing (the caller checks stderr is empty).
 */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velkor/photo.h>

/* Runs test functions one after another against the installed C API and counts each mismatch in
   g_failures instead of stopping, so one run reports as many problems as it can. The CHECK macros
   feed that counter, while the helpers that open or decode a fixture end the process when they get
   no handle, because the code after them would have nothing to work on. Most tests open their own
   photo, compare results with known fixture values or reference bytes, and free what they
   obtained. main fills the folder paths first, since the helpers build file names from them, and
   turns the counter into the exit status. */
static int g_failures = 0;

/* The do/while wrapper makes the macro a single statement, so it stays correct after an if without
   braces. A failed condition is printed as source text and counted, and execution goes on; code
   that follows must therefore tolerate the failure. */
#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                           \
        }                                                                           \
    } while (0)

/* A call that must succeed. */
#define CHECK_OK(call) CheckOk((call), #call, __LINE__)

/* Takes ownership of the error: a NULL error means success and gives 1, while a real one is
   printed, freed and counted, and gives 0. Callers can ignore the result because the failure is
   already in g_failures. */
static int CheckOk(velkor_error* error, const char* what, int line)
{
    if (!error) {
        return 1;
    }
    fprintf(stderr, "%s:%d: %s failed: %s\n", __FILE__, line, what, velkor_error_message(error));
    velkor_error_free(error);
    ++g_failures;
    return 0;
}

/* A call that must fail with that code and a one-line message holding
 * `part` (when not NULL); the error is freed. */
#define CHECK_ERROR(call, code, part) CheckError((call), (code), (part), #call, __LINE__)

/* Passes only if the error has the expected code and a message that is not empty, has no line
   break and contains `part`. A wrong code and a wrong message in the same error count as one
   failure. It takes ownership of the error, so a call wrapped in CHECK_ERROR leaves nothing to
   free. */
static void CheckError(velkor_error* error, velkor_error_code code, const char* part, const char* what, int line)
{
    /* No error means there is no message or code to look at, so this case is counted and left
       early. */
    if (!error) {
        fprintf(stderr, "%s:%d: %s did not fail\n", __FILE__, line, what);
        ++g_failures;
        return;
    }
    /* The message is read through the error, so the error must stay alive until the report below
       has been printed. */
    const char* message = velkor_error_message(error);
    if (velkor_error_get_code(error) != code || (part && !strstr(message, part)) || strchr(message, '\n') ||
        !*message) {
        /* Both the actual and the expected code are printed by name, with the number beside the
           actual one. A NULL `part` is replaced by an empty string because passing NULL to %s is
           undefined. */
        fprintf(stderr, "%s:%d: %s gave %s (%d) \"%s\"; expected %s \"...%s...\"\n", __FILE__, line, what,
                velkor_name(VELKOR_NAMES_ERROR_CODE, velkor_error_get_code(error)), (int)velkor_error_get_code(error),
                message, velkor_name(VELKOR_NAMES_ERROR_CODE, code), part ? part : "");
        ++g_failures;
    }
    velkor_error_free(error);
}

/* Returns the whole file in a malloc'd buffer that the caller frees, with its length in *size. A
   file that cannot be opened ends the program with status 1. An empty file still gives a buffer,
   with a length of 0. */
static unsigned char* ReadAll(const char* path, size_t* size)
{
    FILE* f = fopen(path, "rb");
    unsigned char* data = NULL;
    size_t n = 0, cap = 0;
    *size = 0;
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path);
        exit(1);
    }
    for (;;) {
        /* True on the first pass too, since both are 0, which makes the first allocation 65536
           bytes. The capacity then doubles: a file of 100000 bytes fills 65536, grows to 131072
           and ends with n at 100000. */
        if (n == cap) {
            cap = cap ? 2 * cap : 65536;
            data = realloc(data, cap);
        }
        size_t got = fread(data + n, 1, cap - n, f);
        n += got;
        /* At least one byte of room is left at each read because a full buffer was just grown, so
           a count of 0 comes from the stream having ended and not from a request for nothing. */
        if (got == 0) {
            break;
        }
    }
    fclose(f);
    *size = n;
    return data;
}

/* Set once in main before the tests run and only read afterwards: the fixture folder, the path of
   the velkor tool and the folder for written files. */
static char g_fixtures[1024], g_tool[1024], g_work[1024];

/* Builds the path in one of four static buffers used in turn, so callers free nothing and up to
   four results can be in use at once. The fifth call overwrites the first result. The buffers and
   the index are shared without a lock, so call it from the main thread; Worker does not use it. */
static const char* Fixture(const char* name)
{
    static char path[4][2048];
    static int next = 0;
    char* p = path[next++ % 4];
    snprintf(p, 2048, "%s/%s", g_fixtures, name);
    return p;
}

/* Opens a fixture that must be readable and never returns NULL: after counting the error it ends
   the program. The caller closes the photo. */
static velkor_photo* Open(const char* name)
{
    velkor_photo* photo = NULL;
    CHECK_OK(velkor_photo_open_file(Fixture(name), &photo));
    if (!photo) {
        exit(1);
    }
    return photo;
}

/* Decodes with options that must be accepted; `o` may be NULL for the defaults. Like Open it ends
   the program rather than return NULL, so callers can use the picture at once, and they must free
   it. Decodes that are meant to fail call velkor_photo_decode directly. */
static velkor_picture* Decode(const velkor_photo* photo, velkor_pixel_format format, const velkor_decode_options* o)
{
    velkor_picture* picture = NULL;
    CHECK_OK(velkor_photo_decode(photo, format, o, &picture));
    if (!picture) {
        exit(1);
    }
    return picture;
}

/* The picture's plane as packed rows. */
static unsigned char* Packed(const velkor_picture* p, int plane, size_t* size)
{
    const size_t rowBytes = velkor_picture_plane_stride(p, plane);
    const uint32_t rows = velkor_picture_plane_height(p, plane);
    /* The extra byte keeps the request above zero for a plane that does not exist, where stride
       and rows are both 0. For the 150x170 RGBA8 picture this is 600 * 170 + 1 = 102001 bytes, and
       *size becomes 102000. The caller frees the copy. */
    unsigned char* out = malloc(rowBytes * rows + 1);
    uint32_t y;
    for (y = 0; y < rows; ++y) {
        memcpy(out + y * rowBytes, velkor_picture_plane_data(p, plane) + y * velkor_picture_plane_stride(p, plane),
               rowBytes);
    }
    *size = rowBytes * rows;
    return out;
}

/* Equal lengths and equal contents. Two empty ranges are equal without calling memcmp, which must
   not be given NULL even for a length of 0; a range with no bytes may well have a NULL pointer. */
static int SameBytes(const unsigned char* a, size_t an, const unsigned char* b, size_t bn)
{
    return an == bn && (an == 0 || memcmp(a, b, an) == 0);
}

/* ------------------------------------------------------------ names */

static void TestNames(void)
{
    /* Every name of every table reads back as its value; the tables have
     * the values the header lists. */
    static const int counts[] = {6, 3, 4, 5, 5, 3, 3, 2, 3, 5, 3};
    int t, v;
    /* The position in `counts` is the table number, so its 11 entries cover tables 0 to 10 and
       must stay in the order of velkor_names. */
    for (t = 0; t < (int)(sizeof counts / sizeof counts[0]); ++t) {
        int found = 0;
        /* The range starts below 0 and runs well past the largest count, so a name given to a
           value outside the listed ones makes `found` too high. A value without a name must give
           NULL and is skipped. */
        for (v = -3; v < 80; ++v) {
            const char* name = velkor_name((velkor_names)t, v);
            if (name) {
                ++found;
                CHECK(velkor_name_value((velkor_names)t, name) == v);
            }
        }
        CHECK(found == counts[t]);
        CHECK(velkor_name_value((velkor_names)t, "no such name") == -1);
        CHECK(velkor_name_value((velkor_names)t, NULL) == -1);
    }
    /* 11 is one past the last table and -1 one before the first; both must be refused instead of
       being used as an index. */
    CHECK(velkor_name((velkor_names)11, 0) == NULL);
    CHECK(velkor_name((velkor_names)-1, 0) == NULL);
    CHECK(velkor_name_value((velkor_names)99, "png") == -1);
    /* The loop above would still pass if two names of a table were swapped, because each would
       read back as its own value. These comparisons with literal text and constants pin some of
       the actual pairs. */
    CHECK(strcmp(velkor_name(VELKOR_NAMES_CHROMA, VELKOR_CHROMA_420), "4:2:0") == 0);
    CHECK(strcmp(velkor_name(VELKOR_NAMES_ERROR_CODE, VELKOR_ERROR_DECODER_UNAVAILABLE), "decoder-unavailable") == 0);
    CHECK(strcmp(velkor_name(VELKOR_NAMES_AUXILIARY_KIND, VELKOR_AUX_DEPTH), "depth") == 0);
    CHECK(strcmp(velkor_name(VELKOR_NAMES_IMAGE_ROLE, VELKOR_IMAGE_THUMBNAIL), "thumbnail") == 0);
    CHECK(velkor_name_value(VELKOR_NAMES_CHROMA_UPSAMPLING, "bicubic") == VELKOR_CHROMA_BICUBIC);
    CHECK(velkor_name_value(VELKOR_NAMES_LOG_LEVEL, "warning") == VELKOR_LOG_WARNING);
    CHECK(velkor_name_value(VELKOR_NAMES_FILE_FORMAT, "jpeg") == VELKOR_FORMAT_JPEG);
}

/* ------------------------------------------------------------ structures */

/* Every structure ends with its last field, no padding after it, so that a
 * field appended later makes it larger and its size tells the versions
 * apart. (A field appended after these: name it here.) */
#define ENDS_WITH(type, last) CHECK(offsetof(type, last) + sizeof(((type*)0)->last) == sizeof(type))

/* The values compared are fixed when the test is compiled, but they go through CHECK so that a
   mismatch is reported with the others. */
static void TestLayouts(void)
{
    /* Tail padding would hide a new field. If the last field ended at byte 20 of a 24-byte
       structure, a 4-byte field added later would fit into the padding, sizeof would stay 24, and
       the library could not tell the two headers apart by size. */
    ENDS_WITH(velkor_image_info, codec);
    ENDS_WITH(velkor_gain_map, problem);
    ENDS_WITH(velkor_decode_options, track_id);
    ENDS_WITH(velkor_track_info, not_decodable_reason);
    ENDS_WITH(velkor_colour, icc_size);
    ENDS_WITH(velkor_encode_options, reserved);
    /* size first, everywhere */
    CHECK(offsetof(velkor_image_info, size) == 0 && offsetof(velkor_gain_map, size) == 0);
    /* The size has to be readable before the library knows which version of the structure it was
       given, so its position must not depend on the fields that follow. */
    CHECK(offsetof(velkor_decode_options, size) == 0 && offsetof(velkor_encode_options, size) == 0);
    CHECK(offsetof(velkor_colour, size) == 0 && offsetof(velkor_track_info, size) == 0);
}

/* ------------------------------------------------------------ the library, NULLs */

static void TestLibraryAndNulls(void)
{
    /* The out-pointers start as 1, a value that is neither NULL nor a usable address, so a later
       check for NULL proves that the failed call wrote to them. They are never dereferenced while
       they hold it. */
    velkor_photo* photo = (velkor_photo*)1;
    velkor_picture* picture = (velkor_picture*)1;
    velkor_buffer* buffer = (velkor_buffer*)1;
    velkor_pool* pool = (velkor_pool*)1;
    const uint8_t* data = (const uint8_t*)1;
    size_t size = 1;
    velkor_image_info info;
    velkor_colour colour;
    velkor_report* report = (velkor_report*)1;
    const char* version = velkor_version();
    unsigned major, minor, patch;

    /* sscanf must convert three numbers, so a version such as \"1.2\" fails here with a result of
       2. */
    CHECK(version && sscanf(version, "%u.%u.%u", &major, &minor, &patch) == 3);
    CHECK(velkor_available_cores() >= 1);
    /* This run expects the decoder library to load; TestWithoutDecoder checks the same call where
       it cannot. */
    CHECK_OK(velkor_load_decoders());

    /* Every handle and out-pointer NULL in turn: INVALID_ARGUMENT naming it,
     * and the out-parameters cleared. */
    CHECK_ERROR(velkor_photo_open_file(NULL, &photo), VELKOR_ERROR_INVALID_ARGUMENT, "path is NULL");
    CHECK(photo == NULL);
    CHECK_ERROR(velkor_photo_open_file("x.heic", NULL), VELKOR_ERROR_INVALID_ARGUMENT, "out is NULL");
    CHECK_ERROR(velkor_photo_open_memory(NULL, 10, &photo), VELKOR_ERROR_INVALID_ARGUMENT, "data is NULL");
    CHECK_ERROR(velkor_photo_open_memory("x", 1, NULL), VELKOR_ERROR_INVALID_ARGUMENT, "out is NULL");
    CHECK_ERROR(velkor_photo_open_borrowed(NULL, 10, NULL, NULL, &photo), VELKOR_ERROR_INVALID_ARGUMENT,
                "data is NULL");
    CHECK_ERROR(velkor_photo_image_info(NULL, 0, &info), VELKOR_ERROR_INVALID_ARGUMENT, "photo is NULL");
    CHECK_ERROR(velkor_photo_metadata(NULL, 0, VELKOR_METADATA_EXIF, &data, &size), VELKOR_ERROR_INVALID_ARGUMENT,
                "photo is NULL");
    /* Both outputs held 1 before the call, so this shows that a refused call clears the length as
       well as the pointer. */
    CHECK(data == NULL && size == 0);
    CHECK_ERROR(velkor_photo_decode(NULL, VELKOR_PIXEL_RGB8, NULL, &picture), VELKOR_ERROR_INVALID_ARGUMENT,
                "photo is NULL");
    CHECK(picture == NULL);
    /* The expected text includes the function's own name, so the message must name the entry point
       that was called and not another one it may rely on. */
    CHECK_ERROR(velkor_photo_decode_rgba8(NULL, NULL, &picture), VELKOR_ERROR_INVALID_ARGUMENT,
                "velkor_photo_decode_rgba8: photo is NULL");
    CHECK_ERROR(velkor_photo_encode(NULL, NULL, NULL, &buffer), VELKOR_ERROR_INVALID_ARGUMENT, "photo is NULL");
    CHECK(buffer == NULL);
    CHECK_ERROR(velkor_photo_encode_file(NULL, NULL, NULL, "x.png"), VELKOR_ERROR_INVALID_ARGUMENT,
                "velkor_photo_encode_file: photo is NULL");
    CHECK_ERROR(velkor_photo_encode_file_report(NULL, NULL, NULL, "x.png", &report), VELKOR_ERROR_INVALID_ARGUMENT,
                "velkor_photo_encode_file_report: photo is NULL");
    CHECK(report == NULL);
    /* With every argument NULL the photo is the one reported. TestEncoding passes a valid photo to
       the same function to reach the message about the callback. */
    CHECK_ERROR(velkor_photo_encode_to(NULL, NULL, NULL, NULL, NULL, NULL), VELKOR_ERROR_INVALID_ARGUMENT,
                "photo is NULL");
    CHECK_ERROR(velkor_picture_encode(NULL, NULL, NULL, &buffer), VELKOR_ERROR_INVALID_ARGUMENT, "picture is NULL");
    CHECK_ERROR(velkor_picture_colour(NULL, &colour), VELKOR_ERROR_INVALID_ARGUMENT, "picture is NULL");
    CHECK_ERROR(velkor_pool_create(0, NULL), VELKOR_ERROR_INVALID_ARGUMENT, "out is NULL");
    /* 1024 is the largest accepted count, so 1025 tests the limit exactly. 0 is allowed and is
       tried further down. */
    CHECK_ERROR(velkor_pool_create(1025, &pool), VELKOR_ERROR_INVALID_ARGUMENT, "threads must be 0 to 1024, not 1025");
    CHECK(pool == NULL);

    /* Accessors of NULL handles give 0 and NULL; freeing NULL is nothing. */
    CHECK(velkor_photo_primary_item(NULL) == 0 && velkor_photo_image_count(NULL) == 0);
    CHECK(velkor_picture_width(NULL) == 0 && velkor_picture_height(NULL) == 0 && velkor_picture_stride(NULL) == 0);
    CHECK(velkor_picture_data(NULL) == NULL && velkor_picture_plane_data(NULL, 0) == NULL);
    CHECK(velkor_picture_plane_count(NULL) == 0 && velkor_picture_plane_width(NULL, 0) == 0);
    CHECK(velkor_picture_plane_height(NULL, 0) == 0 && velkor_picture_plane_stride(NULL, 0) == 0);
    CHECK(velkor_picture_bit_depth(NULL) == 0 && velkor_picture_chroma(NULL) == VELKOR_CHROMA_UNKNOWN);
    /* A NULL picture reports a real format here, so the format alone does not tell whether there
       is a picture. */
    CHECK(velkor_picture_format(NULL) == VELKOR_PIXEL_YUV);
    CHECK(velkor_picture_chroma_phase_x(NULL) == 0 && velkor_picture_chroma_phase_y(NULL) == 0);
    CHECK(velkor_picture_has_alpha(NULL) == 0 && velkor_picture_alpha_data(NULL) == NULL);
    CHECK(velkor_picture_alpha_stride(NULL) == 0 && velkor_picture_alpha_bit_depth(NULL) == 0);
    CHECK(velkor_picture_alpha_premultiplied(NULL) == 0 && velkor_picture_damaged(NULL) == 0);
    CHECK(velkor_picture_report(NULL) == NULL && velkor_buffer_report(NULL) == NULL);
    CHECK(velkor_buffer_data(NULL) == NULL && velkor_buffer_size(NULL) == 0);
    CHECK(velkor_report_item(NULL) == 0 && velkor_report_width(NULL) == 0 && velkor_report_height(NULL) == 0);
    CHECK(velkor_report_damaged(NULL) == 0 && velkor_report_warning_count(NULL) == 0);
    CHECK(velkor_report_warning(NULL, 0) == NULL);
    CHECK(velkor_pool_threads(NULL) == 0);
    CHECK(strcmp(velkor_error_message(NULL), "") == 0 && strcmp(velkor_error_log(NULL), "") == 0);
    /* The code of a NULL error is not a success value. Whether a call worked is told by the
       returned pointer being NULL, not by asking for its code. */
    CHECK(velkor_error_get_code(NULL) == VELKOR_ERROR_INVALID_ARGUMENT);
    velkor_error_free(NULL);
    velkor_photo_close(NULL);
    velkor_picture_free(NULL);
    velkor_buffer_free(NULL);
    velkor_report_free(NULL);
    velkor_pool_free(NULL);
    /* The initialisers return nothing, so the one thing to check is that they accept NULL without
       crashing. */
    velkor_decode_options_init(NULL);
    velkor_encode_options_init(NULL);

    CHECK_OK(velkor_pool_create(3, &pool));
    CHECK(velkor_pool_threads(pool) == 3);
    velkor_pool_free(pool);
    CHECK_OK(velkor_pool_create(0, &pool));
    /* A request for 0 threads means one for each available core, so the count read back is that
       number and not 0. */
    CHECK(velkor_pool_threads(pool) == velkor_available_cores());
    velkor_pool_free(pool);
}

/* ------------------------------------------------------------ opening */

static int g_released = 0;
/* Adds the number behind `user` instead of a fixed 1, so the total is right only if the library
   calls it the expected number of times and hands back the same pointer. */
static void Release(void* user) { g_released += *(int*)user; }

static void TestOpening(void)
{
    velkor_photo* photo = (velkor_photo*)1;
    size_t size;
    /* These bytes serve the whole test: they are opened whole, cut in half and borrowed, then
       overwritten with zeros halfway through, and freed at the end. */
    unsigned char* bytes = ReadAll(Fixture("photo.heic"), &size);
    int one = 1;
    char path[2048];
    velkor_picture *a, *b;
    size_t an, bn;
    unsigned char *pa, *pb;

    snprintf(path, sizeof path, "%s/none.heic", g_work);
    CHECK_ERROR(velkor_photo_open_file(path, &photo), VELKOR_ERROR_IO, "No such file or directory");
    CHECK(photo == NULL);
    CHECK_ERROR(velkor_photo_open_file(g_work, &photo), VELKOR_ERROR_IO, "it is a directory");
    CHECK_ERROR(velkor_photo_open_memory("not a HEIF file", 15, &photo), VELKOR_ERROR_BAD_FILE, NULL);
    /* Half of a valid file begins correctly but ends too early, and that must be reported as a bad
       file rather than opened. */
    CHECK_ERROR(velkor_photo_open_memory(bytes, size / 2, &photo), VELKOR_ERROR_BAD_FILE, NULL);
    CHECK(photo == NULL);

    /* Borrowed bytes: released once, at the close; once, at a refused open. */
    g_released = 0;
    CHECK_OK(velkor_photo_open_borrowed(bytes, size, Release, &one, &photo));
    /* No release may happen at the open: the photo still reads the caller's memory, and the decode
       that follows depends on it. */
    CHECK(g_released == 0);
    a = Decode(photo, VELKOR_PIXEL_RGBA8, NULL);
    velkor_photo_close(photo);
    /* Exactly 1 is required, so a release that is missing and one that is repeated both fail. */
    CHECK(g_released == 1);
    CHECK_OK(velkor_photo_open_memory(bytes, size, &photo));
    memset(bytes, 0, size); /* copied: the photo does not see it */
    b = Decode(photo, VELKOR_PIXEL_RGBA8, NULL);
    velkor_photo_close(photo);
    /* Both photos are closed by now and the source bytes have been wiped, so equal pixels show
       that the borrowed and copied opens decode alike and that the pictures do not depend on
       either source. */
    pa = Packed(a, 0, &an);
    pb = Packed(b, 0, &bn);
    CHECK(SameBytes(pa, an, pb, bn));
    free(pa);
    free(pb);
    /* The pictures outlive their photos. */
    CHECK(velkor_picture_width(a) == 150 && velkor_picture_height(b) == 170);
    velkor_picture_free(a);
    velkor_picture_free(b);

    g_released = 0;
    /* The buffer was filled with zeros above, which is why a call like the earlier successful one
       is now refused. The refusal must still release the bytes, or a caller could not know who has
       to free them. */
    CHECK_ERROR(velkor_photo_open_borrowed(bytes, size, Release, &one, &photo), VELKOR_ERROR_BAD_FILE, NULL);
    CHECK(g_released == 1 && photo == NULL);
    CHECK_ERROR(velkor_photo_open_borrowed(bytes, size, Release, &one, NULL), VELKOR_ERROR_INVALID_ARGUMENT,
                "out is NULL");
    /* The counter is not reset between these cases, so each refused open must raise it by one: bad
       contents give 1, a missing out-pointer 2 and missing data 3. */
    CHECK(g_released == 2);
    CHECK_ERROR(velkor_photo_open_borrowed(NULL, 5, Release, &one, &photo), VELKOR_ERROR_INVALID_ARGUMENT,
                "data is NULL");
    CHECK(g_released == 3);
    free(bytes);
}

/* ------------------------------------------------------------ the images and metadata */

static const velkor_image_info* FindImage(velkor_image_info* infos, size_t count, uint32_t item)
{
    size_t k;
    for (k = 0; k < count; ++k) {
        if (infos[k].item_id == item) {
            return &infos[k];
        }
    }
    /* The tests below check the result for NULL before each use, so a missing item shows up as
       failed checks and not as a crash. */
    return NULL;
}

static void TestImages(void)
{
    velkor_photo* photo = Open("photo.heic");
    velkor_image_info infos[8];
    const velkor_image_info* i;
    size_t count = velkor_photo_image_count(photo), k;
    velkor_image_info small;
    /* Stands for the same structure in a later header that has 16 more bytes of fields at its end. */
    unsigned char big[sizeof(velkor_image_info) + 16];
    velkor_image_info* bigInfo = (velkor_image_info*)(void*)big;

    CHECK(count == 4);
    CHECK(velkor_photo_primary_item(photo) == 1);
    /* The second condition keeps the loop inside `infos` even if the count is not the expected 4. */
    for (k = 0; k < count && k < 8; ++k) {
        /* The 0xAB fill makes a field the library forgot to write stand out, as it would otherwise
           hold whatever the stack did. Size must be set after the fill because the library reads
           it to learn how much it may write. */
        memset(&infos[k], 0xAB, sizeof infos[k]);
        infos[k].size = sizeof infos[k];
        CHECK_OK(velkor_photo_image_info(photo, k, &infos[k]));
        CHECK(infos[k].size == sizeof infos[k]);
    }
    CHECK(infos[0].item_id == 1); /* the primary first */
    i = FindImage(infos, count, 1);
    CHECK(i && strcmp(i->item_type, "grid") == 0 && i->role == VELKOR_IMAGE_TOP_LEVEL && i->primary == 1);
    /* The sizes are those after the transform: the item is stored as 170x150, as the no_transform
       decode in TestDecodeOptions shows, and the quarter turn swaps them. */
    CHECK(i && i->width == 150 && i->height == 170 && i->master_item_id == 0); /* turned a quarter */
    CHECK(i && i->has_alpha == 1 && i->premultiplied_alpha == 0 && i->bit_depth == 8);
    CHECK(i && i->chroma == VELKOR_CHROMA_420 && i->decodable == 1 && i->auxiliary_kind == VELKOR_AUX_NONE);
    CHECK(i && i->colour_primaries == 1 && i->transfer_characteristics == 13 && i->matrix_coefficients == 6);
    CHECK(i && i->full_range == 1 && strcmp(i->auxiliary_type, "") == 0 && strcmp(i->not_decodable_reason, "") == 0);
    i = FindImage(infos, count, 2);
    CHECK(i && i->role == VELKOR_IMAGE_AUXILIARY && i->master_item_id == 1 && i->auxiliary_kind == VELKOR_AUX_ALPHA);
    CHECK(i && strcmp(i->auxiliary_type, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha") == 0 && i->primary == 0);
    i = FindImage(infos, count, 3);
    CHECK(i && i->role == VELKOR_IMAGE_THUMBNAIL && i->master_item_id == 1 && i->width == 40 && i->height == 34);
    i = FindImage(infos, count, 4);
    CHECK(i && i->role == VELKOR_IMAGE_AUXILIARY && i->auxiliary_kind == VELKOR_AUX_DEPTH);

    /* Sizes: an older, shorter structure gets its fields only; a newer,
     * larger one gets zeros beyond what the library knows; no size is
     * refused. */
    memset(&small, 0xAB, sizeof small);
    /* The structure now claims to end just before `width`. The item number and the primary flag
       lie before that point and must be filled in, while `width` must keep its 0xABABABAB pattern,
       which proves nothing was written past the stated size. */
    small.size = offsetof(velkor_image_info, width);
    CHECK_OK(velkor_photo_image_info(photo, 0, &small));
    CHECK(small.item_id == 1 && small.primary == 1 && small.width == 0xABABABABu);
    CHECK(small.size == offsetof(velkor_image_info, width));
    memset(big, 0xAB, sizeof big);
    bigInfo->size = sizeof big;
    CHECK_OK(velkor_photo_image_info(photo, 0, bigInfo));
    CHECK(bigInfo->width == 150 && bigInfo->size == sizeof big);
    /* The last 16 bytes were 0xAB, so zeros here were written by the library. A program built with
       a newer header thus reads unknown fields as 0 and not as leftover memory. */
    for (k = sizeof(velkor_image_info); k < sizeof big; ++k) {
        CHECK(big[k] == 0);
    }
    small.size = 0;
    CHECK_ERROR(velkor_photo_image_info(photo, 0, &small), VELKOR_ERROR_INVALID_ARGUMENT, "size is 0");
    small.size = sizeof small;
    /* The four images have indexes 0 to 3, so 4 is the first invalid one. */
    CHECK_ERROR(velkor_photo_image_info(photo, 4, &small), VELKOR_ERROR_INVALID_ARGUMENT, "there is no image 4");
    /* The largest possible index, which would wrap round to a small number if the library added to
       it before comparing. */
    CHECK_ERROR(velkor_photo_image_info(photo, (size_t)-1, &small), VELKOR_ERROR_INVALID_ARGUMENT, NULL);
    CHECK_ERROR(velkor_photo_image_info(photo, 0, NULL), VELKOR_ERROR_INVALID_ARGUMENT, "out is NULL");
    velkor_photo_close(photo);
}

static void TestMetadata(void)
{
    velkor_photo* photo = Open("photo.heic");
    static const char* const files[] = {"exif.bin", "xmp.bin", "icc.bin"};
    int kind;
    const uint8_t* data;
    const uint8_t* again;
    size_t size, againSize;

    /* The kind is used as an index into `files`, so the file names must stay in the order of the
       enumeration: Exif 0, XMP 1, ICC 2. */
    for (kind = VELKOR_METADATA_EXIF; kind <= VELKOR_METADATA_ICC; ++kind) {
        size_t expectedSize;
        unsigned char* expected = ReadAll(Fixture(files[kind]), &expectedSize);
        /* Item 0 stands for the primary image. The bytes belong to the photo, so the test frees
           only its own `expected` copy. */
        CHECK_OK(velkor_photo_metadata(photo, 0, (velkor_metadata_kind)kind, &data, &size));
        CHECK(SameBytes(data, size, expected, expectedSize));
        /* The same bytes again, kept while the photo is open; item 1 is the primary. */
        CHECK_OK(velkor_photo_metadata(photo, 1, (velkor_metadata_kind)kind, &again, &againSize));
        /* Comparing the pointers, not just the contents, shows that asking by 0 and by the
           primary's own number leads to one stored block that was not replaced by the second call. */
        CHECK(again == data && againSize == size);
        /* The thumbnail has none: no bytes, no error. */
        data = (const uint8_t*)1;
        /* `data` was set to 1 just before, so the NULL checked next must come from this call and
           not from an earlier one. */
        CHECK_OK(velkor_photo_metadata(photo, 3, (velkor_metadata_kind)kind, &data, &size));
        CHECK(data == NULL && size == 0);
        free(expected);
    }
    /* Bad arguments: a kind out of range (checked before anything), an item
     * that is not an image, an item that is not there, NULL out-pointers. */
    CHECK_ERROR(velkor_photo_metadata(photo, 0, (velkor_metadata_kind)3, &data, &size), VELKOR_ERROR_INVALID_ARGUMENT,
                "kind must be 0 to 2, not 3");
    CHECK_ERROR(velkor_photo_metadata(photo, 0, (velkor_metadata_kind)-1, &data, &size),
                VELKOR_ERROR_INVALID_ARGUMENT, "not -1");
    /* Item 5 is in the file but holds something other than an image, while 99 does not exist at
       all; the two cases must have different messages. */
    CHECK_ERROR(velkor_photo_metadata(photo, 5, VELKOR_METADATA_EXIF, &data, &size), VELKOR_ERROR_INVALID_ARGUMENT,
                "is not an image");
    CHECK_ERROR(velkor_photo_metadata(photo, 99, VELKOR_METADATA_XMP, &data, &size), VELKOR_ERROR_INVALID_ARGUMENT,
                "no item 99");
    CHECK_ERROR(velkor_photo_metadata(photo, 0, VELKOR_METADATA_EXIF, NULL, &size), VELKOR_ERROR_INVALID_ARGUMENT,
                "data is NULL");
    CHECK_ERROR(velkor_photo_metadata(photo, 0, VELKOR_METADATA_EXIF, &data, NULL), VELKOR_ERROR_INVALID_ARGUMENT,
                "size is NULL");
    velkor_photo_close(photo);
}

/* ------------------------------------------------------------ decoding */

static int Near16(unsigned v16, unsigned v8) { return abs((int)((v16 + 128) / 257) - (int)v8) <= 1; }

static void TestPixelFormats(void)
{
    velkor_photo* photo = Open("photo.heic");
    velkor_picture* rgba = Decode(photo, VELKOR_PIXEL_RGBA8, NULL);
    velkor_picture* rgb = Decode(photo, VELKOR_PIXEL_RGB8, NULL);
    velkor_picture* rgba16 = Decode(photo, VELKOR_PIXEL_RGBA16, NULL);
    velkor_picture* rgb16 = Decode(photo, VELKOR_PIXEL_RGB16, NULL);
    velkor_picture* yuv = Decode(photo, VELKOR_PIXEL_YUV, NULL);
    velkor_decode_options o;
    velkor_picture* opaque;
    velkor_colour colour;
    const velkor_report* report;
    uint32_t x, y;
    /* Flags that must hold for every sample start at 1 and are cleared by a mismatch;
       `translucent` needs one example and starts at 0. Collecting them this way prints one line
       instead of one for each of the 25500 pixels. */
    int translucent = 0, opaqueOnly = 1, near = 1, same = 1;

    CHECK(velkor_picture_format(rgba) == VELKOR_PIXEL_RGBA8 && velkor_picture_format(yuv) == VELKOR_PIXEL_YUV);
    CHECK(velkor_picture_width(rgba) == 150 && velkor_picture_height(rgba) == 170);
    /* Interleaved rows have no padding: 150 * 4 = 600 and 150 * 3 = 450 bytes, and twice that with
       16-bit samples. The loops below use these numbers directly. */
    CHECK(velkor_picture_stride(rgba) == 600 && velkor_picture_stride(rgb) == 450);
    CHECK(velkor_picture_stride(rgba16) == 1200 && velkor_picture_stride(rgb16) == 900);
    CHECK(velkor_picture_plane_count(rgba) == 1 && velkor_picture_plane_data(rgba, 1) == NULL);
    CHECK(velkor_picture_plane_width(rgba, 0) == 150 && velkor_picture_plane_height(rgba, 0) == 170);
    CHECK(velkor_picture_bit_depth(rgb) == 8 && velkor_picture_bit_depth(rgb16) == 16);
    CHECK(velkor_picture_chroma(rgb) == VELKOR_CHROMA_444);
    CHECK(velkor_picture_chroma_phase_x(rgb) == 0 && velkor_picture_chroma_phase_y(rgb) == 0);
    for (y = 0; y < 170; ++y) {
        const uint8_t* a = velkor_picture_data(rgba) + y * 600;
        const uint8_t* c = velkor_picture_data(rgb) + y * 450;
        const uint16_t* a16 = (const uint16_t*)(const void*)(velkor_picture_data(rgba16) + y * 1200);
        const uint16_t* c16 = (const uint16_t*)(const void*)(velkor_picture_data(rgb16) + y * 900);
        for (x = 0; x < 150; ++x) {
            int ch;
            for (ch = 0; ch < 3; ++ch) {
                same = same && a[4 * x + ch] == c[3 * x + ch]; /* straight alpha: the colour as without it */
                near = near && Near16(c16[3 * x + ch], c[3 * x + ch]) && Near16(a16[4 * x + ch], a[4 * x + ch]);
            }
            near = near && Near16(a16[4 * x + 3], a[4 * x + 3]);
            /* At least one alpha value must differ from 255. On a fully opaque picture the alpha
               comparisons would pass even if the alpha image had been ignored. */
            translucent = translucent || a[4 * x + 3] != 255;
        }
    }
    CHECK(same && near && translucent);

    /* Without alpha the RGBA is opaque. */
    velkor_decode_options_init(&o);
    o.no_alpha = 1;
    opaque = Decode(photo, VELKOR_PIXEL_RGBA8, &o);
    for (y = 0; y < 170; ++y) {
        for (x = 0; x < 150; ++x) {
            opaqueOnly = opaqueOnly && velkor_picture_data(opaque)[y * 600 + 4 * x + 3] == 255;
        }
    }
    CHECK(opaqueOnly);
    velkor_picture_free(opaque);

    /* YUV as coded: three planes, 4:2:0, the alpha image beside them. */
    CHECK(velkor_picture_plane_count(yuv) == 3 && velkor_picture_bit_depth(yuv) == 8);
    CHECK(velkor_picture_chroma(yuv) == VELKOR_CHROMA_420);
    CHECK(velkor_picture_plane_width(yuv, 0) == 150 && velkor_picture_plane_height(yuv, 0) == 170);
    /* 4:2:0 halves the chroma in both directions, so 150x170 luma has 75x85 chroma. */
    CHECK(velkor_picture_plane_width(yuv, 1) == 75 && velkor_picture_plane_height(yuv, 2) == 85);
    /* The stride is only required to cover the row: a plane of a YUV picture may have padding
       after its samples. */
    CHECK(velkor_picture_plane_stride(yuv, 1) >= 75 && velkor_picture_plane_data(yuv, 2) != NULL);
    /* The planes are 0 to 2, so 3 and -1 are the nearest invalid numbers. Accessors have no error
       to return and answer with NULL or 0. */
    CHECK(velkor_picture_plane_data(yuv, 3) == NULL && velkor_picture_plane_data(yuv, -1) == NULL);
    CHECK(velkor_picture_plane_width(yuv, 3) == 0 && velkor_picture_plane_stride(yuv, -1) == 0);
    CHECK(velkor_picture_has_alpha(yuv) == 1 && velkor_picture_alpha_bit_depth(yuv) == 8);
    CHECK(velkor_picture_alpha_stride(yuv) == 150 && velkor_picture_alpha_data(yuv) != NULL);
    CHECK(velkor_picture_alpha_premultiplied(yuv) == 0);
    /* The three-channel format drops the alpha, and the picture must say so although its photo has
       an alpha image. */
    CHECK(velkor_picture_has_alpha(rgb) == 0 && velkor_picture_alpha_data(rgb) == NULL);

    /* Colour and report. */
    memset(&colour, 0xAB, sizeof colour);
    colour.size = sizeof colour;
    CHECK_OK(velkor_picture_colour(yuv, &colour));
    CHECK(colour.colour_primaries == 1 && colour.transfer_characteristics == 13 && colour.matrix_coefficients == 6);
    CHECK(colour.full_range == 1 && colour.icc_size == 3000 && colour.icc != NULL);
    colour.size = 0;
    CHECK_ERROR(velkor_picture_colour(yuv, &colour), VELKOR_ERROR_INVALID_ARGUMENT, "size is 0");
    CHECK_ERROR(velkor_picture_colour(yuv, NULL), VELKOR_ERROR_INVALID_ARGUMENT, "out is NULL");
    /* This report is reached through the picture and is not freed here, unlike the one that
       velkor_photo_encode_file_report hands over in TestEncodeMatchesTheTool. It must be read
       before the picture is freed. */
    report = velkor_picture_report(rgba);
    CHECK(velkor_report_item(report) == 1 && velkor_report_width(report) == 150);
    CHECK(velkor_report_height(report) == 170 && velkor_report_damaged(report) == 0);
    CHECK(velkor_report_warning_count(report) == 0 && velkor_report_warning(report, 0) == NULL);
    CHECK(velkor_picture_damaged(rgba) == 0);

    velkor_picture_free(rgba);
    velkor_picture_free(rgb);
    velkor_picture_free(rgba16);
    velkor_picture_free(rgb16);
    velkor_picture_free(yuv);
    velkor_photo_close(photo);
}

/* A region of the YUV picture at an odd offset has chroma phase 1 and is
 * the same samples as the whole picture's. */
static void TestChromaPhase(void)
{
    velkor_photo* photo = Open("photo.heic");
    velkor_picture* whole = Decode(photo, VELKOR_PIXEL_YUV, NULL);
    velkor_decode_options o;
    velkor_picture* part;
    /* Both offsets are odd, so the region begins in the middle of a chroma sample in each
       direction. */
    const uint32_t x0 = 5, y0 = 3, w = 64, h = 31;
    uint32_t x, y;
    int p, same = 1;

    velkor_decode_options_init(&o);
    o.has_region = 1;
    o.region_x = x0;
    o.region_y = y0;
    o.region_width = w;
    o.region_height = h;
    part = Decode(photo, VELKOR_PIXEL_YUV, &o);
    CHECK(velkor_picture_width(part) == w && velkor_picture_height(part) == h);
    CHECK(velkor_picture_chroma_phase_x(part) == 1 && velkor_picture_chroma_phase_y(part) == 1);
    CHECK(velkor_picture_chroma_phase_x(whole) == 0 && velkor_picture_chroma_phase_y(whole) == 0);
    /* One is added for the phase and one to round up. Luma columns 5 to 68 touch chroma columns 2
       to 34, which is 33, and (64 + 1 + 1) >> 1 is 33 as well. For the height, rows 3 to 33 touch
       chroma rows 1 to 16, and (31 + 2) >> 1 is 16. */
    CHECK(velkor_picture_plane_width(part, 1) == (w + 1 + 1) >> 1);
    CHECK(velkor_picture_plane_height(part, 2) == (h + 1 + 1) >> 1);
    for (p = 0; p < 3; ++p) {
        const uint32_t shift = p == 0 ? 0 : 1;
        for (y = 0; y < velkor_picture_plane_height(part, p); ++y) {
            for (x = 0; x < velkor_picture_plane_width(part, p); ++x) {
                const uint8_t a = velkor_picture_plane_data(part, p)[y * velkor_picture_plane_stride(part, p) + x];
                /* Sample (x, y) of the part lies at the halved offset in the whole picture's
                   chroma: with x0 = 5 and y0 = 3 the chroma starts at column 2, row 1, while the
                   luma starts at column 5, row 3. The two pictures can have different strides, so
                   each is asked for its own. */
                const uint8_t b = velkor_picture_plane_data(whole, p)[((y0 >> shift) + y) *
                                                                          velkor_picture_plane_stride(whole, p) +
                                                                      (x0 >> shift) + x];
                same = same && a == b;
            }
        }
    }
    CHECK(same);
    velkor_picture_free(part);
    velkor_picture_free(whole);
    velkor_photo_close(photo);
}

static void TestDeepChroma(void)
{
    velkor_photo* photo = Open("yuv422.heic");
    velkor_picture* yuv = Decode(photo, VELKOR_PIXEL_YUV, NULL);
    velkor_picture* rgb = Decode(photo, VELKOR_PIXEL_RGB8, NULL);
    velkor_picture* rgb16 = Decode(photo, VELKOR_PIXEL_RGB16, NULL);
    uint32_t x, y;
    /* `fine` starts at 0 because one sample with extra precision is enough; the other two must
       hold throughout. */
    int below = 1, near = 1, fine = 0;

    CHECK(velkor_picture_bit_depth(yuv) == 10 && velkor_picture_chroma(yuv) == VELKOR_CHROMA_422);
    /* Samples deeper than 8 bits take two bytes each, so a row of 66 is 132 bytes. The stride is
       counted in bytes and must be added before the cast to 16-bit samples. */
    CHECK(velkor_picture_plane_width(yuv, 0) == 66 && velkor_picture_plane_stride(yuv, 0) == 132);
    /* 4:2:2 halves the chroma across but not down: 33 columns, and the full 45 rows. */
    CHECK(velkor_picture_plane_width(yuv, 1) == 33 && velkor_picture_plane_height(yuv, 1) == 45);
    CHECK(velkor_picture_has_alpha(yuv) == 0);
    for (y = 0; y < 45; ++y) {
        const uint16_t* row = (const uint16_t*)(const void*)(velkor_picture_plane_data(yuv, 0) + y * 132);
        const uint16_t* c16 = (const uint16_t*)(const void*)(velkor_picture_data(rgb16) + y * velkor_picture_stride(rgb16));
        const uint8_t* c8 = velkor_picture_data(rgb) + y * velkor_picture_stride(rgb);
        for (x = 0; x < 66; ++x) {
            /* 10-bit samples sit in the low bits of their 16-bit words, so they stay below 1024.
               Samples shifted to the top of the word would exceed that. */
            below = below && row[x] < 1024;
        }
        for (x = 0; x < 3 * 66; ++x) {
            near = near && Near16(c16[x], c8[x]);
            /* An 8-bit value widened to 16 bits is a multiple of 257, for example 100 * 257 =
               25700. A remainder, such as 50 for 25750, can only come from a conversion that kept
               finer steps. */
            fine = fine || c16[x] % 257 != 0; /* more than 8 bits' worth */
        }
    }
    CHECK(below && near && fine);
    velkor_picture_free(yuv);
    velkor_picture_free(rgb);
    velkor_picture_free(rgb16);
    velkor_photo_close(photo);
}

/* The options of a decode: each does what it says. */
static void TestDecodeOptions(void)
{
    velkor_photo* photo = Open("photo.heic");
    velkor_picture* whole = Decode(photo, VELKOR_PIXEL_RGBA8, NULL);
    velkor_decode_options o;
    velkor_picture* p;
    velkor_pool* pool;
    size_t wn, pn;
    /* The reference for the rest of the test: the whole picture in tightly packed 600-byte rows,
       with default options. It is freed at the end. */
    unsigned char* w = Packed(whole, 0, &wn);
    unsigned char* q;
    uint32_t y;
    int same = 1;

    /* A region is the crop of the whole picture. */
    velkor_decode_options_init(&o);
    o.has_region = 1;
    o.region_x = 17;
    o.region_y = 9;
    o.region_width = 100;
    o.region_height = 61;
    p = Decode(photo, VELKOR_PIXEL_RGBA8, &o);
    CHECK(velkor_picture_width(p) == 100 && velkor_picture_height(p) == 61);
    for (y = 0; y < 61; ++y) {
        /* Row y of the region is row 9 + y of the whole, starting 17 pixels of 4 bytes in. The
           first row therefore begins at byte 9 * 600 + 68 = 5468, and 400 bytes are its 100
           pixels. */
        same = same && memcmp(velkor_picture_data(p) + y * velkor_picture_stride(p), w + (9 + y) * 600 + 17 * 4,
                              400) == 0;
    }
    CHECK(same);
    /* The report gives the size of the region that was decoded, not that of the photo. */
    CHECK(velkor_report_width(velkor_picture_report(p)) == 100);
    velkor_picture_free(p);

    /* One thread, and a shared pool: the same pixels. */
    velkor_decode_options_init(&o);
    o.threads = 1;
    p = Decode(photo, VELKOR_PIXEL_RGBA8, &o);
    q = Packed(p, 0, &pn);
    CHECK(SameBytes(w, wn, q, pn));
    free(q);
    velkor_picture_free(p);
    CHECK_OK(velkor_pool_create(2, &pool));
    o.threads = 0;
    o.pool = pool;
    /* Trimming memory is tried together with the pool: it may change how memory is kept but not a
       single pixel. */
    o.trim_memory = 1;
    p = Decode(photo, VELKOR_PIXEL_RGBA8, &o);
    q = Packed(p, 0, &pn);
    CHECK(SameBytes(w, wn, q, pn));
    free(q);
    velkor_picture_free(p);
    /* The pool belongs to the test, not to the options that pointed to it, and is freed after the
       last decode that uses it. */
    velkor_pool_free(pool);

    /* Without the transforms: as stored, 170x150. */
    velkor_decode_options_init(&o);
    o.no_transform = 1;
    p = Decode(photo, VELKOR_PIXEL_RGB8, &o);
    CHECK(velkor_picture_width(p) == 170 && velkor_picture_height(p) == 150);
    velkor_picture_free(p);

    /* Another item: the thumbnail. */
    velkor_decode_options_init(&o);
    o.item_id = 3;
    p = Decode(photo, VELKOR_PIXEL_RGB8, &o);
    CHECK(velkor_picture_width(p) == 40 && velkor_picture_height(p) == 34);
    CHECK(velkor_report_item(velkor_picture_report(p)) == 3);
    velkor_picture_free(p);

    /* Smoother chroma: other pixels. */
    velkor_decode_options_init(&o);
    o.chroma = VELKOR_CHROMA_BICUBIC;
    p = Decode(photo, VELKOR_PIXEL_RGBA8, &o);
    q = Packed(p, 0, &pn);
    /* A difference is what is wanted here. Equal bytes would mean that the option never reached
       the conversion to RGB. */
    CHECK(!SameBytes(w, wn, q, pn));
    free(q);
    velkor_picture_free(p);

    /* The pixel budget. */
    velkor_decode_options_init(&o);
    o.max_pixels = 1000;
    /* The picture has 150 * 170 = 25500 pixels, far above the limit of 1000. Going over the budget
       counts as a bad file and not as a bad argument, because the limit itself is valid. */
    CHECK_ERROR(velkor_photo_decode(photo, VELKOR_PIXEL_RGBA8, &o, &p), VELKOR_ERROR_BAD_FILE, NULL);

    free(w);
    velkor_picture_free(whole);
    velkor_photo_close(photo);
}

/* Bad options of a decode, each refused before anything is decoded. */
static void TestBadDecodeOptions(void)
{
    struct Case {
        const char* field;
        size_t offset;
        int32_t value;
        const char* message;
    } cases[] = {
        {"threads", offsetof(velkor_decode_options, threads), 1025, "threads must be 0 to 1024, not 1025"},
        {"has_region", offsetof(velkor_decode_options, has_region), 2, "has_region must be 0 or 1, not 2"},
        {"chroma", offsetof(velkor_decode_options, chroma), 3, "chroma must be 0 to 2, not 3"},
        {"chroma", offsetof(velkor_decode_options, chroma), -1, "chroma must be 0 to 2, not -1"},
        {"chroma", offsetof(velkor_decode_options, chroma), INT32_MIN, "chroma must be 0 to 2"},
        {"no_transform", offsetof(velkor_decode_options, no_transform), 7, "no_transform must be 0 or 1, not 7"},
        {"no_alpha", offsetof(velkor_decode_options, no_alpha), -1, "no_alpha must be 0 or 1, not -1"},
        {"strict", offsetof(velkor_decode_options, strict), 2, "strict must be 0 or 1, not 2"},
        {"trim_memory", offsetof(velkor_decode_options, trim_memory), 9, "trim_memory must be 0 or 1, not 9"},
        {"region_width", offsetof(velkor_decode_options, region_width), 0, "The region must not be empty"},
        {"region_x", offsetof(velkor_decode_options, region_x), 150, NULL},
        {"has_frame", offsetof(velkor_decode_options, has_frame), 2, "has_frame must be 0 or 1, not 2"},
    };
    velkor_photo* photo = Open("photo.heic");
    velkor_picture* picture = (velkor_picture*)1;
    velkor_buffer* buffer = (velkor_buffer*)1;
    velkor_decode_options o;
    size_t k;
    unsigned char bigger[sizeof(velkor_decode_options) + 24];
    velkor_decode_options* newer = (velkor_decode_options*)(void*)bigger;

    /* Each case starts from fresh defaults and changes one field, so the error can only come from
       that field. */
    for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        velkor_decode_options_init(&o);
        o.has_region = 1;
        o.region_width = o.region_height = 8;
        /* Only the region_width and region_x cases keep the valid 8x8 region, since they need one
           to spoil. The others switch it off so that the region plays no part. For has_region
           itself the 0 is then replaced by the 2 under test. */
        if (strcmp(cases[k].field, "has_region") == 0 || strcmp(cases[k].field, "threads") == 0 ||
            strncmp(cases[k].field, "no_", 3) == 0 || strcmp(cases[k].field, "strict") == 0 ||
            strcmp(cases[k].field, "trim_memory") == 0 || strcmp(cases[k].field, "chroma") == 0 ||
            strcmp(cases[k].field, "has_frame") == 0) {
            o.has_region = 0;
        }
        /* Writes the value by its offset, so one loop can set fields of different names. It relies
           on the fields in the table being 32 bits wide. */
        memcpy((char*)&o + cases[k].offset, &cases[k].value, sizeof(int32_t));
        /* The region_x case starts at column 150 of a picture whose columns are 0 to 149, so
           nothing of it lies inside. Its NULL message means that only the code and the form of the
           message are checked. */
        CHECK_ERROR(velkor_photo_decode(photo, VELKOR_PIXEL_RGB8, &o, &picture), VELKOR_ERROR_INVALID_ARGUMENT,
                    cases[k].message);
        CHECK(picture == NULL);
        /* Encoding a photo takes the same decode options and must refuse them with the same
           message. */
        CHECK_ERROR(velkor_photo_encode(photo, &o, NULL, &buffer), VELKOR_ERROR_INVALID_ARGUMENT, cases[k].message);
        CHECK(buffer == NULL);
    }
    /* Formats out of range. */
    CHECK_ERROR(velkor_photo_decode(photo, (velkor_pixel_format)5, NULL, &picture), VELKOR_ERROR_INVALID_ARGUMENT,
                "format must be 0 to 4, not 5");
    CHECK_ERROR(velkor_photo_decode(photo, (velkor_pixel_format)-1, NULL, &picture), VELKOR_ERROR_INVALID_ARGUMENT,
                "not -1");
    /* Sizes: unset; of a newer header with fields set; of a newer header
     * at its defaults (taken); of an older header (its fields only). */
    velkor_decode_options_init(&o);
    o.size = 0;
    CHECK_ERROR(velkor_photo_decode(photo, VELKOR_PIXEL_RGB8, &o, &picture), VELKOR_ERROR_INVALID_ARGUMENT,
                "velkor_decode_options.size is 0");
    memset(bigger, 0, sizeof bigger);
    velkor_decode_options_init(newer);
    /* Must follow the initialiser, which has set the size this header knows. The larger value now
       tells the library that 24 more bytes follow. */
    newer->size = sizeof bigger;
    bigger[sizeof(velkor_decode_options) + 5] = 1;
    /* One of the extra bytes is not 0, so the caller asked for something this library does not
       know. Ignoring it silently would give a result other than the one requested. */
    CHECK_ERROR(velkor_photo_decode(photo, VELKOR_PIXEL_RGB8, newer, &picture), VELKOR_ERROR_INVALID_ARGUMENT,
                "fields of a newer version");
    bigger[sizeof(velkor_decode_options) + 5] = 0;
    newer->item_id = 3;
    CHECK_OK(velkor_photo_decode(photo, VELKOR_PIXEL_RGB8, newer, &picture));
    /* The thumbnail is 40 wide and the primary image 150, so this shows that item_id was still
       read from the larger structure. */
    CHECK(velkor_picture_width(picture) == 40);
    velkor_picture_free(picture);
    velkor_decode_options_init(&o);
    /* Cuts the structure off before has_region, as an older header would. item_id lies before the
       cut and still counts, which the width of 40 confirms. */
    o.size = offsetof(velkor_decode_options, has_region);
    o.item_id = 3;
    o.has_region = 1; /* beyond its size: not read */
    CHECK_OK(velkor_photo_decode(photo, VELKOR_PIXEL_RGB8, &o, &picture));
    CHECK(velkor_picture_width(picture) == 40);
    velkor_picture_free(picture);
    velkor_photo_close(photo);
}

/* ------------------------------------------------------------ encoding */

/* `velkor decode ARGS FIXTURE OUT` and its file. */
static unsigned char* ToolOutput(const char* args, const char* fixture, const char* out, size_t* size)
{
    /* Runs the tool on a fixture and returns the bytes of the file it wrote, to be freed by the
       caller. If the tool fails, the command is printed and counted, and the result is NULL with
       size 0, so callers test the pointer before comparing. */
    char command[8192], path[2048];
    snprintf(path, sizeof path, "%s/%s", g_work, out);
    /* `args` stays outside the quotes so that the shell splits it into separate words, as in
       \"--quality 70 --jpeg-444\". The paths are quoted so that spaces in them do not split. */
    snprintf(command, sizeof command, "'%s' decode %s '%s' '%s'", g_tool, args, Fixture(fixture), path);
    if (system(command) != 0) {
        fprintf(stderr, "failed: %s\n", command);
        ++g_failures;
        *size = 0;
        return NULL;
    }
    return ReadAll(path, size);
}

struct Collected {
    /* Grown by Collect as the chunks arrive and freed by the test, also when the encode was
       stopped partway. */
    unsigned char* data;
    size_t size;
    int stopAfter; /* calls before the callback stops the encode; -1 never */
};

/* Appends each chunk to the structure behind `user`. Returning 0 lets the encode go on; any other
   result is expected to stop it. With stopAfter at 1 the first call stores its data and lowers the
   count to 0, and the second returns 7. With -1 neither branch is taken and the data is collected
   to the end. */
static int32_t Collect(void* user, const uint8_t* data, size_t size)
{
    struct Collected* c = user;
    if (c->stopAfter == 0) {
        return 7;
    }
    if (c->stopAfter > 0) {
        --c->stopAfter;
    }
    /* The extra byte keeps the request above zero when the first chunk is empty. */
    c->data = realloc(c->data, c->size + size + 1);
    memcpy(c->data + c->size, data, size);
    c->size += size;
    return 0;
}

static void TestEncodeMatchesTheTool(void)
{
    struct Case {
        const char* fixture;
        const char* args;
        const char* out;
        int format, quality, pngLevel, png16, jpeg444, metadata, chroma;
        int region; /* 17,9,100,61 */
    } cases[] = {
        {"photo.heic", "", "a.png", VELKOR_FORMAT_PNG, 90, 6, 0, 0, 1, 0, 0},
        {"photo.heic", "--quality 70 --jpeg-444", "b.jpg", VELKOR_FORMAT_JPEG, 70, 6, 0, 1, 1, 0, 0},
        {"photo.heic", "--region 17,9,100,61 --png-level 9", "c.png", VELKOR_FORMAT_PNG, 90, 9, 0, 0, 1, 0, 1},
        {"yuv422.heic", "", "d.y4m", VELKOR_FORMAT_Y4M, 90, 6, 0, 0, 1, 0, 0},
        {"yuv422.heic", "--png-16 shift --chroma bilinear --png-level 3", "e.png", VELKOR_FORMAT_PNG, 90, 3, 1, 0, 1,
         VELKOR_CHROMA_BILINEAR, 0},
        {"yuv422.heic", "--chroma bicubic", "f.jpg", VELKOR_FORMAT_JPEG, 90, 6, 0, 0, 1, VELKOR_CHROMA_BICUBIC, 0},
    };
    size_t k;
    /* Each row of the table describes one output twice, as arguments of the tool and as option
       values, and the two must be changed together. Settings the arguments leave out are written
       as numbers, such as quality 90 and PNG level 6, so the row also checks the tool's defaults. */
    for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        velkor_photo* photo = Open(cases[k].fixture);
        velkor_decode_options d;
        velkor_encode_options e;
        velkor_buffer* buffer = NULL;
        velkor_report* report = (velkor_report*)1;
        struct Collected collected = {NULL, 0, -1};
        size_t toolSize, fileSize;
        unsigned char* tool = ToolOutput(cases[k].args, cases[k].fixture, cases[k].out, &toolSize);
        unsigned char* file;
        char path[2048];

        velkor_decode_options_init(&d);
        /* The same numbers as in the --region argument of the table; a change there has to be made
           here too. */
        if (cases[k].region) {
            d.has_region = 1;
            d.region_x = 17;
            d.region_y = 9;
            d.region_width = 100;
            d.region_height = 61;
        }
        velkor_encode_options_init(&e);
        e.format = cases[k].format;
        e.quality = cases[k].quality;
        e.png_level = cases[k].pngLevel;
        e.png16 = cases[k].png16;
        e.jpeg444 = cases[k].jpeg444;
        e.metadata = cases[k].metadata;
        e.chroma = cases[k].chroma;
        CHECK_OK(velkor_photo_encode(photo, &d, &e, &buffer));
        /* The tool's file is the reference for the three ways out of the API: a buffer here, then
           a file, then a callback. Checking both pointers first keeps a failed run from being
           compared as an empty file. */
        CHECK(tool && buffer && SameBytes(velkor_buffer_data(buffer), velkor_buffer_size(buffer), tool, toolSize));
        CHECK(velkor_report_damaged(velkor_buffer_report(buffer)) == 0);
        CHECK(!cases[k].region || velkor_report_width(velkor_buffer_report(buffer)) == 100);

        /* The prefix keeps the API's output apart from the tool's file of the same name in the
           work folder. */
        snprintf(path, sizeof path, "%s/api-%s", g_work, cases[k].out);
        CHECK_OK(velkor_photo_encode_file_report(photo, &d, &e, path, &report));
        /* The options left the item unset, so the report must name the item that was chosen, the
           primary. This report belongs to the caller and has its own free function. */
        CHECK(report && velkor_report_item(report) == 1);
        velkor_report_free(report);
        file = ReadAll(path, &fileSize);
        CHECK(SameBytes(file, fileSize, tool, toolSize));
        free(file);
        /* Writes over the file that was just compared, so the call must accept an existing file.
           Only its success is checked here. */
        CHECK_OK(velkor_photo_encode_file(photo, &d, &e, path));

        CHECK_OK(velkor_photo_encode_to(photo, &d, &e, Collect, &collected, NULL));
        CHECK(SameBytes(collected.data, collected.size, tool, toolSize));
        free(collected.data);
        free(tool);
        velkor_buffer_free(buffer);
        velkor_photo_close(photo);
    }
}

static void TestEncoding(void)
{
    struct Case {
        size_t offset;
        int32_t value;
        const char* message;
    } cases[] = {
        {offsetof(velkor_encode_options, format), 3, "format must be 0 to 2, not 3"},
        {offsetof(velkor_encode_options, format), -1, "format must be 0 to 2, not -1"},
        {offsetof(velkor_encode_options, quality), 0, "quality must be 1 to 100, not 0"},
        {offsetof(velkor_encode_options, quality), 101, "quality must be 1 to 100, not 101"},
        {offsetof(velkor_encode_options, png_level), -1, "png_level must be 0 to 9, not -1"},
        {offsetof(velkor_encode_options, png_level), 10, "png_level must be 0 to 9, not 10"},
        {offsetof(velkor_encode_options, png16), 2, "png16 must be 0 to 1, not 2"},
        {offsetof(velkor_encode_options, jpeg444), 2, "jpeg444 must be 0 or 1, not 2"},
        {offsetof(velkor_encode_options, metadata), -1, "metadata must be 0 or 1, not -1"},
        {offsetof(velkor_encode_options, chroma), 3, "chroma must be 0 to 2, not 3"},
        {offsetof(velkor_encode_options, no_gain_map), 2, "no_gain_map must be 0 or 1, not 2"},
        {offsetof(velkor_encode_options, png_bit_depth), 12, "png_bit_depth must be 0, 8 or 16, not 12"},
        {offsetof(velkor_encode_options, reserved), 1, "reserved must be 0, not 1"},
        {offsetof(velkor_encode_options, size), 0, "velkor_encode_options.size is 0"},
    };
    velkor_photo* photo = Open("yuv422.heic");
    velkor_picture* yuv = Decode(photo, VELKOR_PIXEL_YUV, NULL);
    velkor_picture* rgba = Decode(photo, VELKOR_PIXEL_RGBA8, NULL);
    velkor_encode_options e;
    velkor_buffer *buffer = (velkor_buffer*)1, *fromPicture = NULL;
    velkor_pool* pool;
    /* Accepts one call and stops at the next, so the check that uses it also needs the encode to
       deliver its output in more than one piece. */
    struct Collected stop = {NULL, 0, 1};
    char path[2048];
    size_t k;

    for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        velkor_encode_options_init(&e);
        /* The size is assigned by name because copying four bytes would clear it fully only if it
           were 32 bits wide. The other fields in the table are written through their offsets. */
        if (cases[k].offset == offsetof(velkor_encode_options, size)) {
            e.size = 0;
        } else {
            memcpy((char*)&e + cases[k].offset, &cases[k].value, sizeof(int32_t));
        }
        /* The same bad options go through three entry points, which must refuse them with the same
           words. Only the first of them is also checked for clearing its output. */
        CHECK_ERROR(velkor_photo_encode(photo, NULL, &e, &buffer), VELKOR_ERROR_INVALID_ARGUMENT, cases[k].message);
        CHECK(buffer == NULL);
        CHECK_ERROR(velkor_picture_encode(yuv, &e, NULL, &buffer), VELKOR_ERROR_INVALID_ARGUMENT, cases[k].message);
        CHECK_ERROR(velkor_photo_encode_file(photo, NULL, &e, "never.png"), VELKOR_ERROR_INVALID_ARGUMENT,
                    cases[k].message);
    }
    CHECK_ERROR(velkor_photo_encode(photo, NULL, NULL, NULL), VELKOR_ERROR_INVALID_ARGUMENT, "out is NULL");
    CHECK_ERROR(velkor_photo_encode_file(photo, NULL, NULL, NULL), VELKOR_ERROR_INVALID_ARGUMENT, "path is NULL");
    CHECK_ERROR(velkor_photo_encode_to(photo, NULL, NULL, NULL, NULL, NULL), VELKOR_ERROR_INVALID_ARGUMENT,
                "write is NULL");
    CHECK_ERROR(velkor_picture_encode(yuv, NULL, NULL, NULL), VELKOR_ERROR_INVALID_ARGUMENT, "out is NULL");

    /* A failed write says why; a callback that stops the encode is an I/O error. */
    snprintf(path, sizeof path, "%s/no such folder/out.png", g_work);
    CHECK_ERROR(velkor_photo_encode_file(photo, NULL, NULL, path), VELKOR_ERROR_IO, "No such file or directory");
    /* The 7 in the message is the value Collect returned, so a program can find its own reason
       again in the error text. */
    CHECK_ERROR(velkor_photo_encode_to(photo, NULL, NULL, Collect, &stop, NULL), VELKOR_ERROR_IO,
                "The write callback stopped the encode (it returned 7)");
    /* The chunk accepted before the stop still belongs to the test. */
    free(stop.data);

    /* A held picture: YUV to the photo's own files, on a pool or not. */
    velkor_encode_options_init(&e);
    /* Covers the three output formats, numbered 0 to 2. Format 1 is encoded without a pool and the
       others with one, and the result must not depend on that. */
    for (k = 0; k < 3; ++k) {
        e.format = (int32_t)k;
        CHECK_OK(velkor_photo_encode(photo, NULL, &e, &buffer));
        CHECK_OK(velkor_pool_create(2, &pool));
        CHECK_OK(velkor_picture_encode(yuv, &e, k == 1 ? NULL : pool, &fromPicture));
        /* Freed before the buffers are compared, which shows that an encoded buffer does not need
           the pool it was made on. */
        velkor_pool_free(pool);
        /* Encoding the held YUV picture must give byte for byte what encoding the photo directly
           gives, so a program can decode once and write several files. */
        CHECK(buffer && fromPicture &&
              SameBytes(velkor_buffer_data(buffer), velkor_buffer_size(buffer), velkor_buffer_data(fromPicture),
                        velkor_buffer_size(fromPicture)));
        CHECK(velkor_report_width(velkor_buffer_report(fromPicture)) == 66);
        velkor_buffer_free(buffer);
        velkor_buffer_free(fromPicture);
    }
    /* RGB to PNG and JPEG, not to YUV4MPEG2. */
    e.format = VELKOR_FORMAT_PNG;
    CHECK_OK(velkor_picture_encode(rgba, &e, NULL, &buffer));
    /* The first four bytes of the PNG signature. The size is tested first so that the comparison
       stays inside the buffer. */
    CHECK(buffer && velkor_buffer_size(buffer) > 8 && memcmp(velkor_buffer_data(buffer), "\x89PNG", 4) == 0);
    velkor_buffer_free(buffer);
    e.format = VELKOR_FORMAT_JPEG;
    CHECK_OK(velkor_picture_encode(rgba, &e, NULL, &buffer));
    /* A JPEG file begins with the start-of-image marker FF D8. */
    CHECK(buffer && velkor_buffer_size(buffer) > 2 && memcmp(velkor_buffer_data(buffer), "\xFF\xD8", 2) == 0);
    velkor_buffer_free(buffer);
    e.format = VELKOR_FORMAT_Y4M;
    /* YUV4MPEG2 stores YUV planes, which an RGBA picture no longer has. The refusal is a bad
       argument because the fault lies in the pairing and not in the photo. */
    CHECK_ERROR(velkor_picture_encode(rgba, &e, NULL, &buffer), VELKOR_ERROR_INVALID_ARGUMENT, "Yuv picture");

    velkor_picture_free(yuv);
    velkor_picture_free(rgba);
    velkor_photo_close(photo);
}

/* ------------------------------------------------------------ damage, failures, the log */

static int g_logLines = 0;
/* Counts lines that break the rules of the callback, so that Log itself needs no CHECK and the
   test can look at the total afterwards. */
static int g_badLines = 0;
/* Counts through `user` and not through the global, which also proves that the registered pointer
   comes back. Each call must bring one line without a line break and a level from VELKOR_LOG_ERROR
   to VELKOR_LOG_INFO. */
static void Log(void* user, int32_t level, const char* line)
{
    ++*(int*)user;
    if (!line || strchr(line, '\n') || level < VELKOR_LOG_ERROR || level > VELKOR_LOG_INFO) {
        ++g_badLines;
    }
}

static void TestDamageAndLog(void)
{
    velkor_photo* broken = Open("broken.heic");
    velkor_photo* concealed = Open("concealed.heic");
    velkor_picture* picture = NULL;
    velkor_decode_options o;
    velkor_buffer* buffer = NULL;
    velkor_error* error;
    const velkor_report* report;

    /* A tile libavcodec refuses: BAD_FILE, one line, and what libavcodec
     * logged comes with the error (and to the callback, when there is one). */
    error = velkor_photo_decode(broken, VELKOR_PIXEL_RGBA8, NULL, &picture);
    CHECK(error && velkor_error_get_code(error) == VELKOR_ERROR_BAD_FILE && picture == NULL);
    CHECK(error && strstr(velkor_error_message(error), "did not decode") && !strchr(velkor_error_message(error), '\n'));
    /* The length is tested first because an empty log has no last character to read. Unlike the
       lines given to the callback, the log kept in the error ends with a line break. */
    CHECK(error && strlen(velkor_error_log(error)) > 0 &&
          velkor_error_log(error)[strlen(velkor_error_log(error)) - 1] == '\n');
    velkor_error_free(error);
    /* Registered only after the first failure, so that one is tested without a callback. The
       setting is not tied to a photo and has to be undone before the test ends. */
    velkor_set_log_callback(Log, &g_logLines);
    CHECK_ERROR(velkor_photo_encode(broken, NULL, NULL, &buffer), VELKOR_ERROR_BAD_FILE, "did not decode");
    CHECK(g_logLines > 0 && g_badLines == 0);
    velkor_set_log_callback(NULL, NULL);
    /* Reset so that the next failing decode shows the callback is really gone: the same broken
       file logged lines a moment ago and must now leave the count at 0. */
    g_logLines = 0;
    CHECK_ERROR(velkor_photo_decode(broken, VELKOR_PIXEL_YUV, NULL, &picture), VELKOR_ERROR_BAD_FILE, NULL);
    CHECK(g_logLines == 0);

    /* Damage the decoder concealed: on the picture and the buffer's report,
     * or, strict, refused. */
    picture = Decode(concealed, VELKOR_PIXEL_RGB8, NULL);
    report = velkor_picture_report(picture);
    CHECK(velkor_picture_damaged(picture) == 1 && velkor_report_damaged(report) == 1);
    /* Concealed damage is not an error by default. The decode succeeds, and the flag and at least
       one warning are the signs a caller has to look for. */
    CHECK(velkor_report_warning_count(report) >= 1 && strstr(velkor_report_warning(report, 0), "is damaged"));
    velkor_picture_free(picture);
    CHECK_OK(velkor_photo_encode(concealed, NULL, NULL, &buffer));
    CHECK(buffer && velkor_report_damaged(velkor_buffer_report(buffer)) == 1);
    velkor_buffer_free(buffer);
    velkor_decode_options_init(&o);
    /* Strict turns the same damage into a failure, for decoding and encoding alike, with the
       wording the warning used. */
    o.strict = 1;
    CHECK_ERROR(velkor_photo_decode(concealed, VELKOR_PIXEL_RGB8, &o, &picture), VELKOR_ERROR_BAD_FILE, "is damaged");
    CHECK_ERROR(velkor_photo_encode(concealed, &o, NULL, &buffer), VELKOR_ERROR_BAD_FILE, "is damaged");
    velkor_photo_close(broken);
    velkor_photo_close(concealed);
}

/* ------------------------------------------------------------ threads */

struct Shared {
    /* The pointers are borrowed from TestThreads and shared by all workers, which only read
       through them. They must stay valid until the last worker has been joined. */
    const velkor_photo* photo;
    velkor_pool* pool;
    const unsigned char* rgba;
    size_t rgbaSize;
    const unsigned char* png;
    size_t pngSize;
    int failures; /* written by the thread that owns the slot only */
};

/* Decodes, encodes and queries the shared photo three times and compares the results with the
   references made beforehand. It counts into its own slot and does not use CHECK, because
   g_failures is a plain int that several threads must not change at once. */
static void* Worker(void* arg)
{
    struct Shared* s = arg;
    int round;
    for (round = 0; round < 3; ++round) {
        velkor_decode_options o;
        velkor_picture* picture = NULL;
        velkor_buffer* buffer = NULL;
        velkor_image_info info;
        const uint8_t* exif;
        size_t size, n;
        unsigned char* packed;
        velkor_decode_options_init(&o);
        /* Rounds 0 and 2 use the pool shared by all workers, and round 1 asks for two threads of
           its own, so both kinds of decode run side by side on one photo. */
        o.pool = round == 1 ? NULL : s->pool;
        o.threads = round == 1 ? 2 : 0;
        if (velkor_photo_decode(s->photo, VELKOR_PIXEL_RGBA8, &o, &picture) != NULL) {
            ++s->failures;
            continue;
        }
        packed = Packed(picture, 0, &n);
        /* The comparison gives 0 or 1 and is added directly, so a round can count several separate
           failures. */
        s->failures += !SameBytes(packed, n, s->rgba, s->rgbaSize);
        free(packed);
        velkor_picture_free(picture);
        if (velkor_photo_encode(s->photo, &o, NULL, &buffer) != NULL) {
            ++s->failures;
            continue;
        }
        s->failures += !SameBytes(velkor_buffer_data(buffer), velkor_buffer_size(buffer), s->png, s->pngSize);
        velkor_buffer_free(buffer);
        info.size = sizeof info;
        /* The width is looked at only if the call succeeded, since `info` is not filled in
           otherwise. The whole condition adds at most 1. */
        s->failures += velkor_photo_image_info(s->photo, 0, &info) != NULL || info.width != 150;
        s->failures += velkor_photo_metadata(s->photo, 0, VELKOR_METADATA_EXIF, &exif, &size) != NULL || size == 0;
    }
    return NULL;
}

static void TestThreads(void)
{
    enum { THREADS = 8 };
    velkor_photo* photo = Open("photo.heic");
    /* The references are made on this thread before the workers start, so the workers are measured
       against a result that no concurrency could have affected. */
    velkor_picture* reference = Decode(photo, VELKOR_PIXEL_RGBA8, NULL);
    velkor_buffer* png = NULL;
    struct Shared shared[THREADS];
    pthread_t threads[THREADS];
    velkor_pool* pool;
    size_t rgbaSize;
    unsigned char* rgba = Packed(reference, 0, &rgbaSize);
    int k;

    CHECK_OK(velkor_photo_encode(photo, NULL, NULL, &png));
    CHECK_OK(velkor_pool_create(4, &pool));
    for (k = 0; k < THREADS; ++k) {
        shared[k].photo = photo;
        shared[k].pool = pool;
        shared[k].rgba = rgba;
        shared[k].rgbaSize = rgbaSize;
        /* Points into the buffer and copies nothing, so `png` must not be freed before the joins. */
        shared[k].png = velkor_buffer_data(png);
        shared[k].pngSize = velkor_buffer_size(png);
        shared[k].failures = 0;
        CHECK(pthread_create(&threads[k], NULL, Worker, &shared[k]) == 0);
    }
    for (k = 0; k < THREADS; ++k) {
        /* The join makes the worker's last write to its slot visible here, so the count can be
           read without a lock. */
        pthread_join(threads[k], NULL);
        CHECK(shared[k].failures == 0);
    }
    /* Everything shared is released only after the last join; freeing it earlier would take it
       away from a worker still running. */
    velkor_pool_free(pool);
    velkor_buffer_free(png);
    free(rgba);
    velkor_picture_free(reference);
    velkor_photo_close(photo);
}

/* ------------------------------------------------------------ without libavcodec */

static void TestWithoutDecoder(void)
{
    /* Has to run where libavcodec cannot be loaded, which the caller arranges. In an ordinary
       environment the first check would fail. */
    velkor_photo* photo = Open("photo.heic");
    velkor_picture* picture;
    velkor_buffer* buffer;
    velkor_image_info info;
    CHECK_ERROR(velkor_load_decoders(), VELKOR_ERROR_DECODER_UNAVAILABLE, "Can't load libavcodec");
    /* Opening and listing need no decoder. */
    CHECK(velkor_photo_image_count(photo) == 4);
    info.size = sizeof info;
    /* Listing an image succeeds without a decoder, so a program can still show what a photo
       contains. */
    CHECK_OK(velkor_photo_image_info(photo, 0, &info));
    /* The missing decoder is reported at the first call that needs it, with its own code, so it
       can be told apart from a bad file. */
    CHECK_ERROR(velkor_photo_decode(photo, VELKOR_PIXEL_RGB8, NULL, &picture), VELKOR_ERROR_DECODER_UNAVAILABLE,
                "Can't load libavcodec");
    CHECK_ERROR(velkor_photo_encode(photo, NULL, NULL, &buffer), VELKOR_ERROR_DECODER_UNAVAILABLE, NULL);
    velkor_photo_close(photo);
}

/* Exit status 0 means every check held, 1 that some failed or that a helper gave up, and 2 that
   the arguments were wrong. The argument count includes the program name, so the run without a
   decoder has 3 and the full run 4. */
int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--no-decoder") == 0) {
        /* The only path this mode needs; it neither runs the tool nor writes files. */
        snprintf(g_fixtures, sizeof g_fixtures, "%s", argv[2]);
        TestWithoutDecoder();
    } else if (argc == 4) {
        snprintf(g_fixtures, sizeof g_fixtures, "%s", argv[1]);
        snprintf(g_tool, sizeof g_tool, "%s", argv[2]);
        snprintf(g_work, sizeof g_work, "%s", argv[3]);
        TestLayouts();
        TestNames();
        TestLibraryAndNulls();
        TestOpening();
        TestImages();
        TestMetadata();
        TestPixelFormats();
        TestChromaPhase();
        TestDeepChroma();
        TestDecodeOptions();
        TestBadDecodeOptions();
        TestEncodeMatchesTheTool();
        TestEncoding();
        TestDamageAndLog();
        TestThreads();
    } else {
        fprintf(stderr, "Usage: capi_test FIXTURES VELKOR WORK | --no-decoder FIXTURES\n");
        return 2;
    }
    /* Looked at once, after the tests, so the number covers the whole run. The success line goes
       to stdout and failures to stderr. */
    if (g_failures) {
        fprintf(stderr, "capi: %d checks failed\n", g_failures);
        return 1;
    }
    printf("capi: ok\n");
    return 0;
}
