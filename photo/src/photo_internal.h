#pragma once

// What the C++ API's objects hold, for the API's own units (photo.cpp,
// c_api.cpp).

#include <memory>
#include <string>
#include <vector>

#include "image_output.h"
#include "velkor/photo/Photo.h"
#include "worker_pool.h"

namespace Velkor {
namespace Photo {

struct WorkerPool::Impl {
    explicit Impl(unsigned threads) : pool(threads) {}
    detail::WorkerPool pool;
};

struct Picture::Impl {
    PixelFormat format = PixelFormat::Rgba8;
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 0;
    Chroma chroma = Chroma::Unknown;
    int planeCount = 0;
    detail::Plane planes[3]; // Yuv; the RGB formats have the size of their plane here
    // The RGB formats' samples, planes[0].height rows of strides[0] bytes:
    // not zero-filled when allocated, as the conversion writes every byte.
    std::unique_ptr<uint8_t[]> interleaved;
    size_t strides[3] = {0, 0, 0};
    // The decoded picture's sample layout and colour: of the planes for
    // Yuv, of what the RGB was converted from otherwise.
    detail::PictureInfo info;
    bool hasAlpha = false;
    bool alphaPremultiplied = false;
    detail::PictureInfo alphaInfo;
    detail::Plane alpha;
    ColourDescription colour;
    bool damaged = false;
    std::vector<std::string> warnings;
};

namespace detail {

// The first line of a message.
std::string FirstLine(const std::string& message);
// The code a failure's message tells: Io for files that can't be opened,
// read or written, Unsupported for what the library does not decode,
// BadFile otherwise.
Error::Code Classify(const std::string& message);
// Inside a catch block: rethrows the exception being handled as an Error
// (its message the first line of the failure's description); Error and
// std::bad_alloc as they are.
[[noreturn]] void RethrowAsError();

} // namespace detail
} // namespace Photo
} // namespace Velkor
