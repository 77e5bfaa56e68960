// The names of the API's values, one table for the C and the C++ API, the
// velkor tool and every binding.

#include "names.h"

#include <cstring>

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

// Maps the integer values of the API's enumerations to their names and back. Each enumeration has
// an array of value and name pairs, kTables lines these arrays up so that a table number picks
// one, and both lookups pass through TableOf for the range check before they scan the chosen
// array. The C++ Name overloads hand their enumerator to the same lookup as an int, so both APIs
// share one spelling. Error codes are the exception: they go through ErrorCodeOf first. The tables
// are constant, so lookups need no lock.
struct Entry {
    int value;
    const char* name;
};

// Keyed by the C codes. Out of memory has a name here although ErrorCodeOf never returns it, so a
// C code can still be named.
const Entry kErrorCodes[] = {{VELKOR_ERROR_INVALID_ARGUMENT, "invalid-argument"},
                             {VELKOR_ERROR_IO, "io"},
                             {VELKOR_ERROR_UNSUPPORTED, "unsupported"},
                             {VELKOR_ERROR_BAD_FILE, "bad-file"},
                             {VELKOR_ERROR_OUT_OF_MEMORY, "out-of-memory"},
                             {VELKOR_ERROR_DECODER_UNAVAILABLE, "decoder-unavailable"}};
const Entry kRoles[] = {{VELKOR_IMAGE_TOP_LEVEL, "top-level"},
                        {VELKOR_IMAGE_THUMBNAIL, "thumbnail"},
                        {VELKOR_IMAGE_AUXILIARY, "auxiliary"}};
const Entry kAuxiliaryKinds[] = {
    {VELKOR_AUX_NONE, "none"}, {VELKOR_AUX_ALPHA, "alpha"}, {VELKOR_AUX_DEPTH, "depth"}, {VELKOR_AUX_OTHER, "other"}};
const Entry kChromas[] = {{VELKOR_CHROMA_UNKNOWN, "unknown"},
                          {VELKOR_CHROMA_400, "4:0:0"},
                          {VELKOR_CHROMA_420, "4:2:0"},
                          {VELKOR_CHROMA_422, "4:2:2"},
                          {VELKOR_CHROMA_444, "4:4:4"}};
const Entry kPixelFormats[] = {{VELKOR_PIXEL_YUV, "yuv"},
                               {VELKOR_PIXEL_RGB8, "rgb8"},
                               {VELKOR_PIXEL_RGBA8, "rgba8"},
                               {VELKOR_PIXEL_RGB16, "rgb16"},
                               {VELKOR_PIXEL_RGBA16, "rgba16"}};
const Entry kUpsamplings[] = {
    {VELKOR_CHROMA_NEAREST, "nearest"}, {VELKOR_CHROMA_BILINEAR, "bilinear"}, {VELKOR_CHROMA_BICUBIC, "bicubic"}};
const Entry kFileFormats[] = {{VELKOR_FORMAT_PNG, "png"}, {VELKOR_FORMAT_JPEG, "jpeg"}, {VELKOR_FORMAT_Y4M, "y4m"}};
const Entry kPng16[] = {{VELKOR_PNG16_SCALE, "scale"}, {VELKOR_PNG16_SHIFT, "shift"}};
const Entry kMetadataKinds[] = {
    {VELKOR_METADATA_EXIF, "exif"}, {VELKOR_METADATA_XMP, "xmp"}, {VELKOR_METADATA_ICC, "icc"}};
const Entry kLogLevels[] = {{VELKOR_LOG_ERROR, "error"},
                            {VELKOR_LOG_WARNING, "warning"},
                            {VELKOR_LOG_INFO, "info"},
                            {VELKOR_LOG_VERBOSE, "verbose"},
                            {VELKOR_LOG_DEBUG, "debug"}};

const Entry kGainMapKinds[] = {
    {VELKOR_GAIN_MAP_NONE, "none"}, {VELKOR_GAIN_MAP_APPLE, "apple"}, {VELKOR_GAIN_MAP_ISO, "iso"}};

// Carries the length beside the pointer, since arrays of different lengths can share kTables only
// as pointers.
struct Table {
    const Entry* entries;
    size_t count;
};

// N is deduced from the array itself, so a new entry is counted without any other change.
template <size_t N>
constexpr Table Of(const Entry (&entries)[N])
{
    return Table{entries, N};
}

// Indexed by velkor_names.
const Table kTables[] = {Of(kErrorCodes),  Of(kRoles),       Of(kAuxiliaryKinds), Of(kChromas),
                         Of(kPixelFormats), Of(kUpsamplings), Of(kFileFormats),    Of(kPng16),
                         Of(kMetadataKinds), Of(kLogLevels),  Of(kGainMapKinds)};

const Table* TableOf(int table)
{
    // The sign is tested before the cast to size_t. With the 11 tables above, 0 to 10 pass, while
    // -1 and 11 give null.
    if (table < 0 || size_t(table) >= sizeof kTables / sizeof kTables[0]) {
        return nullptr;
    }
    return &kTables[table];
}

} // namespace

// The pointer returned is to a string literal: it stays valid for the whole run and must not be
// freed. An unknown table and an unknown value both give null.
const char* NameOf(int table, int value)
{
    if (const Table* t = TableOf(table)) {
        for (size_t k = 0; k < t->count; ++k) {
            if (t->entries[k].value == value) {
                return t->entries[k].name;
            }
        }
    }
    return nullptr;
}

int ValueOf(int table, const char* name)
{
    // A null name is stopped here, before strcmp would read it. The comparison is exact, so "PNG"
    // does not find "png".
    if (const Table* t = TableOf(table); t && name) {
        for (size_t k = 0; k < t->count; ++k) {
            if (std::strcmp(t->entries[k].name, name) == 0) {
                return t->entries[k].value;
            }
        }
    }
    return -1;
}

int ErrorCodeOf(Error::Code code)
{
    // Without a default label, compilers can warn when Error::Code gains an enumerator that is not
    // mapped here; the return after the switch catches values outside the enumeration.
    switch (code) {
    case Error::Code::InvalidArgument: return VELKOR_ERROR_INVALID_ARGUMENT;
    case Error::Code::Io: return VELKOR_ERROR_IO;
    case Error::Code::Unsupported: return VELKOR_ERROR_UNSUPPORTED;
    case Error::Code::BadFile: return VELKOR_ERROR_BAD_FILE;
    case Error::Code::DecoderUnavailable: return VELKOR_ERROR_DECODER_UNAVAILABLE;
    }
    return VELKOR_ERROR_BAD_FILE;
}

} // namespace detail

// The C++ enumerations have the C API's values (but for the error codes,
// whose C values leave room for out of memory, a C++ exception of its own).
static_assert(int(ImageRole::Auxiliary) == VELKOR_IMAGE_AUXILIARY, "ImageRole");
// The Name overloads below cast straight to int and look the result up among the C constants, so
// these equalities must hold or a value would get another's name.
static_assert(int(AuxiliaryKind::Other) == VELKOR_AUX_OTHER, "AuxiliaryKind");
static_assert(int(Chroma::Yuv444) == VELKOR_CHROMA_444 && int(Chroma::Monochrome) == VELKOR_CHROMA_400, "Chroma");
static_assert(int(PixelFormat::Rgba16) == VELKOR_PIXEL_RGBA16 && int(PixelFormat::Yuv) == VELKOR_PIXEL_YUV,
              "PixelFormat");
static_assert(int(ChromaUpsampling::Bicubic) == VELKOR_CHROMA_BICUBIC, "ChromaUpsampling");
static_assert(int(FileFormat::Y4m) == VELKOR_FORMAT_Y4M, "FileFormat");
static_assert(int(Png16::Shift) == VELKOR_PNG16_SHIFT, "Png16");
static_assert(int(GainMapKind::Apple) == VELKOR_GAIN_MAP_APPLE && int(GainMapKind::Iso) == VELKOR_GAIN_MAP_ISO,
              "GainMapKind");

// Not a plain cast as in the overloads below: kErrorCodes holds the C values, which are not those
// of Error::Code.
const char* Name(Error::Code code) { return detail::NameOf(VELKOR_NAMES_ERROR_CODE, detail::ErrorCodeOf(code)); }
const char* Name(ImageRole role) { return detail::NameOf(VELKOR_NAMES_IMAGE_ROLE, int(role)); }
const char* Name(AuxiliaryKind kind) { return detail::NameOf(VELKOR_NAMES_AUXILIARY_KIND, int(kind)); }
const char* Name(Chroma chroma) { return detail::NameOf(VELKOR_NAMES_CHROMA, int(chroma)); }
const char* Name(PixelFormat format) { return detail::NameOf(VELKOR_NAMES_PIXEL_FORMAT, int(format)); }
const char* Name(ChromaUpsampling chroma) { return detail::NameOf(VELKOR_NAMES_CHROMA_UPSAMPLING, int(chroma)); }
const char* Name(FileFormat format) { return detail::NameOf(VELKOR_NAMES_FILE_FORMAT, int(format)); }
const char* Name(Png16 png16) { return detail::NameOf(VELKOR_NAMES_PNG16, int(png16)); }

} // namespace Photo
} // namespace Velkor
