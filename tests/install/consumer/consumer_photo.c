/* A C program outside the project, built with the flags of
 * `pkg-config --cflags --libs velkor-photo` alone (and libpng's, to read the
 * reference): decodes IN.heic to RGBA through the C API and compares it byte
 * for byte with REF.png, the PNG `velkor decode` wrote of it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <png.h>
#include <velkor/photo.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: consumer_photo IN.heic REF.png\n");
        return 2;
    }
    velkor_photo* photo = NULL;
    velkor_error* error = velkor_photo_open_file("/nonexistent/x.heic", &photo);
    if (!error || photo || velkor_error_get_code(error) != VELKOR_ERROR_IO) {
        fprintf(stderr, "opening a missing file did not fail as it should\n");
        return 1;
    }
    printf("missing=%s\n", velkor_error_message(error));
    velkor_error_free(error);

    error = velkor_photo_open_file(argv[1], &photo);
    if (error) {
        fprintf(stderr, "open: %s\n", velkor_error_message(error));
        velkor_error_free(error);
        return 1;
    }
    velkor_picture* picture = NULL;
    error = velkor_photo_decode_rgba8(photo, NULL, &picture);
    if (error) {
        fprintf(stderr, "decode: %s\n", velkor_error_message(error));
        velkor_error_free(error);
        velkor_photo_close(photo);
        return 1;
    }
    const uint32_t width = velkor_picture_width(picture), height = velkor_picture_height(picture);

    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    int same = 0;
    if (png_image_begin_read_from_file(&image, argv[2])) {
        image.format = PNG_FORMAT_RGBA;
        png_bytep samples = malloc(PNG_IMAGE_SIZE(image));
        if (samples && png_image_finish_read(&image, NULL, samples, 0, NULL) && image.width == width &&
            image.height == height) {
            same = 1;
            for (uint32_t y = 0; y < height && same; ++y) {
                same = memcmp(velkor_picture_data(picture) + (size_t)y * velkor_picture_stride(picture),
                              samples + (size_t)y * width * 4, (size_t)width * 4) == 0;
            }
        }
        free(samples);
    }
    printf("photo=%ux%u %s damaged=%d version=%s\n", width, height, same ? "identical" : "different",
           velkor_picture_damaged(picture), velkor_version());
    velkor_picture_free(picture);
    velkor_photo_close(photo);
    return same ? 0 : 1;
}
