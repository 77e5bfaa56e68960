#pragma once

// What info() and decode.all() tell of a file: read on a worker thread
// from the open photo, made into JavaScript objects on the main thread
// while the photo is still open (the strings point into it).

#include <napi.h>

#include <string>
#include <vector>

#include "library.h"

namespace VelkorNode {

struct ImageFacts {
    velkor_image_info info;
    // Top-level images.
    bool exif = false, xmp = false, icc = false;
    velkor_gain_map gainMap;
    std::vector<size_t> thumbnails, auxiliary; // indices into the list
};

struct FileFacts {
    uint32_t primary = 0;
    std::vector<ImageFacts> images; // the library's order: top-level images first
    std::vector<velkor_track_info> tracks;
    // What cannot be read (metadata, above all): info() says so and goes
    // on, as the velkor tool's info and decode do.
    std::vector<std::string> warnings;
};

// Everything info() gives, or (`brief`) only what decode.all() needs.
FileFacts ReadFacts(const velkor_photo* photo, bool brief);

// { primary, images: [...], tracks: [...], warnings: [...] }; brief: the
// top-level images' item, primary, width and height.
Napi::Object FactsObject(Napi::Env env, const FileFacts& facts, bool brief);

} // namespace VelkorNode
