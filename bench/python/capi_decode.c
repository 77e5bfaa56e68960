/* Decodes a photo through the C API, the same call the Python package
 * makes: the Python tests compare its pixels with the package's, and the
 * Python benchmark times it against the package.
 *   capi_decode [--mode rgb|rgba|rgb16|rgba16] [--item ID] [--region X,Y,W,H]
 *               [--threads N | --pool] [--reps N] [--out FILE] [--rss] IN.heic
 * Prints the wall time of each velkor_photo_decode call ("decode_ms T" on
 * its own line); --out writes the last picture's rows, packed. --pool runs
 * the decodes on one pool of every core made before them (as the Python
 * package's calls without `threads` do). --rss prints the process's peak
 * resident memory at its end ("peak_kib N", VmHWM). Exit 1 with the
 * library's message when it fails, 2 on wrong usage. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "velkor/photo.h"

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int Fail(velkor_error* error)
{
    fprintf(stderr, "capi_decode: %s\n", velkor_error_message(error));
    velkor_error_free(error);
    return 1;
}

/* VmHWM of /proc/self/status in KiB, -1 when it cannot be read. */
static long PeakKib(void)
{
    char line[256];
    long kib = -1;
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) {
        return -1;
    }
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kib = strtol(line + 6, NULL, 10);
        }
    }
    fclose(f);
    return kib;
}

static int Usage(void)
{
    fputs("Usage: capi_decode [--mode rgb|rgba|rgb16|rgba16] [--item ID] [--region X,Y,W,H] [--threads N] "
          "[--reps N] [--out FILE] [--pool] [--rss] IN.heic\n",
          stderr);
    return 2;
}

int main(int argc, char** argv)
{
    velkor_pixel_format format = VELKOR_PIXEL_RGBA8;
    velkor_decode_options options;
    const char* out = NULL;
    const char* in = NULL;
    long reps = 1;
    int i, usePool = 0, rss = 0;
    velkor_pool* pool = NULL;
    velkor_photo* photo = NULL;
    velkor_picture* picture = NULL;
    velkor_error* error;

    velkor_decode_options_init(&options);
    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (i + 1 < argc && strcmp(a, "--mode") == 0) {
            const char* m = argv[++i];
            if (strcmp(m, "rgb") == 0) {
                format = VELKOR_PIXEL_RGB8;
            } else if (strcmp(m, "rgba") == 0) {
                format = VELKOR_PIXEL_RGBA8;
            } else if (strcmp(m, "rgb16") == 0) {
                format = VELKOR_PIXEL_RGB16;
            } else if (strcmp(m, "rgba16") == 0) {
                format = VELKOR_PIXEL_RGBA16;
            } else {
                return Usage();
            }
        } else if (i + 1 < argc && strcmp(a, "--item") == 0) {
            options.item_id = (uint32_t)strtoul(argv[++i], NULL, 10);
        } else if (i + 1 < argc && strcmp(a, "--threads") == 0) {
            options.threads = (uint32_t)strtoul(argv[++i], NULL, 10);
        } else if (i + 1 < argc && strcmp(a, "--reps") == 0) {
            reps = strtol(argv[++i], NULL, 10);
            if (reps < 1) {
                return Usage();
            }
        } else if (i + 1 < argc && strcmp(a, "--region") == 0) {
            if (sscanf(argv[++i], "%u,%u,%u,%u", &options.region_x, &options.region_y, &options.region_width,
                       &options.region_height) != 4) {
                return Usage();
            }
            options.has_region = 1;
        } else if (strcmp(a, "--pool") == 0) {
            usePool = 1;
        } else if (strcmp(a, "--rss") == 0) {
            rss = 1;
        } else if (i + 1 < argc && strcmp(a, "--out") == 0) {
            out = argv[++i];
        } else if (a[0] != '-' && in == NULL) {
            in = a;
        } else {
            return Usage();
        }
    }
    if (in == NULL) {
        return Usage();
    }
    if (usePool) {
        error = velkor_pool_create(0, &pool);
        if (error) {
            return Fail(error);
        }
        options.pool = pool;
    }
    error = velkor_photo_open_file(in, &photo);
    if (error) {
        return Fail(error);
    }
    for (; reps > 0; --reps) {
        double start;
        velkor_picture_free(picture);
        picture = NULL;
        start = Now();
        error = velkor_photo_decode(photo, format, &options, &picture);
        if (error) {
            velkor_photo_close(photo);
            return Fail(error);
        }
        printf("decode_ms %.3f\n", (Now() - start) * 1e3);
    }
    if (out) {
        FILE* f = fopen(out, "wb");
        const size_t rowBytes = velkor_picture_stride(picture);
        size_t written;
        if (!f) {
            perror(out);
            return 1;
        }
        written = fwrite(velkor_picture_data(picture), rowBytes, velkor_picture_height(picture), f);
        if (fclose(f) != 0 || written != velkor_picture_height(picture)) {
            perror(out);
            return 1;
        }
    }
    if (rss) {
        printf("peak_kib %ld\n", PeakKib());
    }
    velkor_picture_free(picture);
    velkor_photo_close(photo);
    velkor_pool_free(pool);
    return 0;
}
