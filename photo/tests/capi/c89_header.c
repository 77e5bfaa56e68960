/* The C API's header alone, compiled as C89 with -pedantic. */
#include <velkor/photo.h>

int main(void)
{
    velkor_decode_options options;
    velkor_decode_options_init(&options);
    return options.size == sizeof options ? 0 : 1;
}
