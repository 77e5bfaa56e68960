// Encoding: a decode written as PNG, JPEG or YUV4MPEG2 to a sink or a
// file, and a picture held in memory encoded.

#include "velkor/photo/Photo.h"

#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "Core/Exception.h"
#include "jpeg_output.h"
#include "metadata.h"
#include "photo_internal.h"
#include "png_output.h"
#include "ultra_hdr.h"

namespace Velkor {
namespace Photo {

namespace {

using detail::CheckDamage;
using detail::CheckDecodeOptions;
using detail::CheckEncodeOptions;
using detail::ChromaOf;
using detail::FilterOf;
using detail::Invalid;
using detail::PoolChoice;
using detail::RectOf;

// The PNG writer's options of an encode, on the pool (the decode's: a shared
// pool's threads are the batch's).
detail::PngOutputOptions PngOptionsOf(const EncodeOptions& e, detail::WorkerPool& pool)
{
    // Exif and the window are left unset here: Encode fills them in once the decode has settled
    // them, and EncodePicture goes without them.
    detail::PngOutputOptions options;
    options.level = e.pngLevel;
    options.pool = &pool;
    options.threads = pool.Threads();
    options.shift16 = e.png16 == Png16::Shift;
    options.bitDepth = e.pngBitDepth;
    options.chroma = FilterOf(e.chroma);
    return options;
}

// The JPEG writer's options of an encode, without the metadata.
detail::JpegOptions JpegOptionsOf(const EncodeOptions& e)
{
    detail::JpegOptions options;
    options.quality = e.jpegQuality;
    options.force444 = e.jpeg444;
    options.chroma = FilterOf(e.chroma);
    return options;
}

} // namespace

// Checks the options, plans the decode, reads the metadata, then takes the first route that suits:
// a whole track, bands streamed to a Y4M file, bands streamed to a JPEG, or a picture decoded
// whole and then written. DecodeToFile passes a path only for YUV4MPEG2, and then with an empty
// sink, so a branch that can be reached with a path has to write to the path and leave the sink
// alone.
DecodeReport Photo::Impl::Encode(const EncodeOptions& e, const DecodeOptions& o, const ByteSink& sink,
                                 const std::string* path) const
{
    CheckEncodeOptions(e);
    CheckDecodeOptions(o);
    PoolChoice choice(o);
    detail::WorkerPool& pool = *choice.pool;
    DecodeReport report;
    const bool y4m = e.format == FileFormat::Y4m;
    const bool png = e.format == FileFormat::Png;

    // From here on o.hdr implies PNG, which the JPEG and YUV4MPEG2 branches below rely on: they
    // never look at it.
    if (o.hdr && !png) {
        Invalid("The HDR rendition is written as PNG (a JPEG keeps the gain map instead)");
    }
    // A depth of 0, none asked for, passes.
    if (o.hdr && e.pngBitDepth == 8) {
        Invalid("The HDR rendition is written as a 16-bit PNG, not 8");
    }
    // Only YUV4MPEG2 without a chosen frame takes the whole track. A PNG or JPEG of a track goes
    // on below as the single frame o.frame.
    const bool frame = WantsFrame(o);
    if (frame && y4m && !o.hasFrame) {
        // Every frame of the track.
        if (!path) {
            return EncodeFrames(o, nullptr, sink, pool);
        }
        // Commit comes after EncodeFrames has returned, so a failure part way leaves by the
        // exception with the file uncommitted.
        Velkor::OutputFile out(*path);
        report = EncodeFrames(o, &out, ByteSink(), pool);
        out.Commit();
        return report;
    }
    const Heif::DecodePlan plan = PlanOf(o);
    detail::RequireDecoders();
    report.itemId = plan.itemId;
    if (frame) {
        report.trackId = Sequence(o).trackId;
        report.frame = o.frame;
        report.frames = 1;
    }
    std::vector<uint8_t> exif, xmp;
    if (e.metadata && !y4m && !frame) {
        // Metadata that cannot be read is left out, and said so; the
        // picture is what was asked for.
        for (bool isExif : {true, false}) {
            // The try is inside the loop so that Exif that cannot be read does not cost the XMP,
            // nor the other way round.
            try {
                (isExif ? exif : xmp) = MetadataItem(report.itemId, isExif);
            } catch (const std::exception& ex) {
                report.warnings.push_back(std::string(isExif ? "Exif" : "XMP") + " of item " +
                                          std::to_string(report.itemId) +
                                          " left out: " + detail::FirstLine(GetDescription(ex)));
            }
        }
        // Without this a viewer would turn the already turned pixels a second time. When
        // transforms are not applied the tag stays as the file had it.
        if (o.applyTransforms) {
            detail::SetExifOrientation(exif, 1); // the picture is turned as shown
        }
    }
    // Called once on each route that decodes a picture, before the output is finished: if
    // CheckDamage throws, the report is untouched and no Finish follows. The size is passed in
    // because a streamed image holds no picture to take it from, and a window can be smaller than
    // the picture decoded.
    auto finishReport = [&](const detail::DecodedImage& image, uint32_t width, uint32_t height) {
        CheckDamage(o, plan.itemId, image);
        report.width = width;
        report.height = height;
        report.damaged = image.damaged;
        report.warnings.insert(report.warnings.end(), image.warnings.begin(), image.warnings.end());
    };
    if (e.format == FileFormat::Jpeg) {
        // One APP1 marker holds 65533 bytes after its identifier ("Exif\0\0",
        // the XMP namespace). Exif too large for it loses what it can spare
        // (FitExif), said once; extended XMP is not written.
        const std::string item = " of item " + std::to_string(report.itemId);
        // A JPEG marker's length is 16 bits and counts its own two bytes, which leaves 65535 - 2 =
        // 65533. The identifier takes 6 of them, so 65527 are left for the Exif itself.
        detail::FittedExif fitted = detail::FitExif(exif, 65533 - 6);
        if (!fitted.leftOut.empty()) {
            std::string what;
            for (const std::string& part : fitted.leftOut) {
                what += (what.empty() ? "" : ", ") + part;
            }
            // The message needs the old size of exif, so it is built before the move below
            // replaces it.
            report.warnings.push_back("Exif" + item + " cut to fit a JPEG marker, " + std::to_string(exif.size()) +
                                      " bytes to " + std::to_string(fitted.tiff.size()) + ": left out " + what);
            exif = std::move(fitted.tiff);
        }
        // The XMP identifier is 29 bytes with its closing zero, so 65533 - 29 = 65504 bytes fit.
        // XMP is kept whole or dropped whole, never cut.
        if (xmp.size() > 65533 - 29) {
            report.warnings.push_back("XMP" + item + " left out: " + std::to_string(xmp.size()) +
                                      " bytes do not fit in a JPEG marker");
            xmp.clear();
        }
    }
    detail::JpegOptions jpeg = JpegOptionsOf(e);
    // Set after the fitting above, so that the writer gets what fits. xmp itself is needed again,
    // for the gain map's JPEG.
    jpeg.exif = exif;
    jpeg.xmp = xmp;

    // The gain map goes into the output (the HDR PNG applies it, a JPEG
    // keeps it): decoded and made ready beside the picture's decode. A JPEG
    // that keeps it is collected and written with it (its MPF says its own
    // size).
    static const GainMapInfo noGainMap; // of a frame
    const GainMapInfo& found = frame ? noGainMap : GainMapOf(plan.itemId);
    // Never true together with o.hdr, which needs PNG. So the gain map is either applied to the
    // picture or kept beside it, and the samples have one user.
    const bool keep = e.format == FileFormat::Jpeg && e.keepGainMap && found.kind != GainMapKind::None;
    detail::PreparedGainMap gainMap;
    detail::GainMapJpeg gainMapJpeg;
    std::vector<std::string> gainMapWarnings;
    // Runs beside the decode, which may be writing to report at the same time through
    // finishReport. So this touches only the gainMap variables and collects its warnings in a list
    // of its own, merged once both are done.
    auto prepareGainMap = [&] {
        gainMap = GainMapFor(plan, o, pool);
        gainMapWarnings = gainMap.warnings;
        // With no samples gainMapJpeg stays as constructed, and is still what
        // UltraHdrWriter::Finish gets.
        if (keep && !gainMap.samples.samples.empty()) {
            // The size of the picture written: after the region and the fit.
            uint32_t width = 0, height = 0, fitWidth = 0, fitHeight = 0;
            // Only the fitted size is used; width and height take the size before the fit.
            FittedSize(plan, o, width, height, fitWidth, fitHeight);
            gainMapJpeg =
                detail::MakeGainMapJpeg(gainMap, fitWidth, fitHeight, e.jpegQuality, xmp, pool, gainMapWarnings);
            // Frees the samples early. The HDR PNG, which needs them later, never comes through
            // here because keep is false for it.
            gainMap.samples = detail::GainMapSamples(); // in the JPEG now
        }
    };
    // Runs the decode, with the gain map's preparation beside it when the output needs one. The
    // gain map's warnings go in front of those already in the report, so their order does not
    // depend on which of the two ended first.
    auto decodeBeside = [&](const std::function<void()>& decode) {
        if (o.hdr || keep) {
            detail::RunBeside(pool, decode, prepareGainMap);
            report.warnings.insert(report.warnings.begin(), gainMapWarnings.begin(), gainMapWarnings.end());
        } else {
            decode();
        }
    };
    std::unique_ptr<detail::UltraHdrWriter> ultraHdr;
    ByteSink jpegSink = sink;
    // A gain map with a known problem is still prepared, for its warnings, but the JPEG then goes
    // straight to the caller's sink as a plain one. Otherwise the picture passes through ultraHdr,
    // which has to outlive jpegSink's use and be finished after the picture's JPEG is complete.
    if (keep && found.problem.empty()) {
        ultraHdr = std::make_unique<detail::UltraHdrWriter>(sink);
        jpegSink = ultraHdr->PrimarySink();
    }

    // YUV4MPEG2 to a regular file is written band by band as the bands are
    // decoded (a grid that needs no transform, nor scaling).
    const bool fits = Fits(plan, o);
    if (!o.hasRegion && !fits && y4m && path && !frame && detail::Y4MBandWriter::CanWrite(*path)) {
        detail::Y4MBandWriter bands(*path);
        // Streaming is an offer: DecodeImage says in image.streamed whether the bands went to the
        // writer. If not, the picture is held in image and is written below in one go, with bands
        // never finished.
        detail::DecodedImage image = detail::DecodeImage(plan, o.applyTransforms, false, pool, &bands);
        if (image.streamed) {
            finishReport(image, plan.width, plan.height);
            bands.Finish();
            return report;
        }
        finishReport(image, image.picture.width, image.picture.height);
        detail::WriteY4M(image.picture, *path);
        return report;
    }

    // JPEG of a grid that needs no transform is compressed band by band as
    // the bands are decoded.
    if (e.format == FileFormat::Jpeg && !o.hasRegion && !fits && plan.kind == Heif::ImageKind::GRID &&
        (!o.applyTransforms || plan.transforms.empty())) {
        // The profile comes from the plan because the band writer takes its options before
        // anything is decoded.
        jpeg.icc = e.metadata ? plan.colour.icc : std::vector<uint8_t>();
        // In HEVC's numbering 0 is monochrome and 3 is 4:4:4; the subsampled formats 1 and 2 give
        // false for both arguments.
        const unsigned chroma = plan.format.chromaFormat;
        detail::JpegBandWriter bands(plan.width, plan.height, chroma == 0, chroma == 3, jpeg, pool, jpegSink);
        decodeBeside([&] {
            detail::DecodedImage image = detail::DecodeImage(plan, o.applyTransforms, false, pool, &bands);
            // Before Finish, so that damage the options do not accept stops the JPEG from being
            // completed.
            finishReport(image, plan.width, plan.height);
            if (image.streamed) {
                bands.Finish();
            } else {
                detail::EncodePictureJpeg(image.picture, nullptr, jpeg, pool, jpegSink);
            }
        });
        // Only after decodeBeside: by then the picture's JPEG has been written in full and
        // gainMapJpeg is filled in.
        if (ultraHdr) {
            ultraHdr->Finish(gainMapJpeg);
        }
        return report;
    }

    detail::RegionImage decoded;
    // Alpha is decoded only for PNG, the one output here that can carry it.
    decodeBeside([&] { decoded = Run(plan, o, png && o.alpha, pool); });
    detail::DecodedImage& image = decoded.image;
    const Heif::CropRect& w = decoded.within;
    // The decode may return more than was asked for, with the wanted part in within. For example,
    // a window of 100x50 at left 16 in a 128x64 picture is not whole, and each writer below must
    // then cut it out: YUV4MPEG2 by cropping the rows, PNG and JPEG by being given the window.
    const bool whole = w.left == 0 && w.top == 0 && w.width == image.picture.width && w.height == image.picture.height;
    finishReport(image, w.width, w.height);
    report.thumbnailItemId = decoded.thumbnailItemId;
#ifdef __GLIBC__
    if (o.trimMemory) {
        // What the decoders freed stays with the malloc arenas of the
        // threads that freed it (about a megabyte each); give it back before
        // the output's buffers are taken.
        malloc_trim(0);
    }
#endif
    // Clearing it here serves PNG and JPEG alike, since both take the profile from the picture.
    // Exif and XMP were not read at all in this case.
    if (!e.metadata) {
        image.picture.icc.clear();
    }
    if (y4m) {
        if (!whole) {
            detail::CropRows(image.picture, w);
        }
        if (path) {
            detail::WriteY4M(image.picture, *path);
        } else {
            detail::EmitY4M(image.picture, sink);
        }
        return report;
    }
    if (png) {
        detail::PngOutputOptions options = PngOptionsOf(e, pool);
        // The last use of exif, as the PNG branch returns on both its ways out.
        options.exif = std::move(exif);
        options.hasWindow = !whole;
        options.window = w;
        if (o.hdr) {
            // Takes the samples over but only points to gainMap.source, so gainMap has to stay
            // alive until the PNG is written.
            const detail::HdrRendition hdr(image.picture, &gainMap.source, std::move(gainMap.samples),
                                           gainMap.geometry, o.headroom);
            detail::EncodeHdrPng(image.picture, image.hasAlpha ? &image.alpha : nullptr, image.alphaPremultiplied,
                                 hdr, options, sink);
            return report;
        }
        detail::EncodePicturePng(image.picture, image.hasAlpha ? &image.alpha : nullptr, image.alphaPremultiplied,
                                 options, sink);
        return report;
    }
    jpeg.icc = image.picture.icc;
    detail::EncodePictureJpeg(image.picture, whole ? nullptr : &w, jpeg, pool, jpegSink);
    if (ultraHdr) {
        ultraHdr->Finish(gainMapJpeg);
    }
    return report;
}

// The outputs are Velkor::OutputFiles, whose temporary files the host
// layer lists.
void RemovePartialOutputs() noexcept { Velkor::RemovePartialOutputs(); }

DecodeReport Photo::DecodeToFile(const std::string& path, const EncodeOptions& encode,
                                 const DecodeOptions& options) const
{
    return detail::Call([&] {
        // Here Encode opens the file itself, which lets it write bands as they come. A region, the
        // path "-" or a path that CanWrite refuses goes through OutputFile below like the other
        // formats.
        if (encode.format == FileFormat::Y4m && path != "-" && !options.hasRegion &&
            detail::Y4MBandWriter::CanWrite(path)) {
            return m_impl->Encode(encode, options, ByteSink(), &path);
        }
        OutputFile out(path);
        DecodeReport report =
            m_impl->Encode(encode, options, [&](const uint8_t* data, size_t size) { out.Write(data, size); }, nullptr);
        // Reached only if Encode returned, so a failed decode is never committed.
        out.Commit();
        return report;
    });
}

DecodeReport Photo::DecodeTo(const ByteSink& sink, const EncodeOptions& encode, const DecodeOptions& options) const
{
    // An empty std::function would otherwise fail only at its first call, after the decode's work.
    // Invalid throws an Error itself, so this can stand outside Call.
    if (!sink) {
        Invalid("No sink");
    }
    return detail::Call([&] { return m_impl->Encode(encode, options, sink, nullptr); });
}

std::vector<uint8_t> Photo::DecodeToMemory(const EncodeOptions& encode, const DecodeOptions& options,
                                           DecodeReport* report) const
{
    std::vector<uint8_t> out;
    // The chunks are appended in the order they are written. If the decode throws, the bytes
    // gathered so far are dropped and *report is not touched.
    DecodeReport r = DecodeTo([&](const uint8_t* data, size_t size) { out.insert(out.end(), data, data + size); },
                              encode, options);
    if (report) {
        *report = std::move(r);
    }
    return out;
}

// ---------------------------------------------------------------- encoding held pictures

void EncodePicture(const Picture& picture, const EncodeOptions& e, const ByteSink& sink, WorkerPool* sharedPool)
{
    if (!sink) {
        Invalid("No sink");
    }
    CheckEncodeOptions(e);
    const detail::PictureImpl& p = detail::ApiAccess::Of(picture);
    if (p.width == 0 || p.height == 0) {
        Invalid("The picture is empty");
    }
    detail::Call([&] {
        // Declared outside the if so that a pool made here lives until the encoding below is done.
        // With a shared pool no threads are started.
        std::unique_ptr<detail::WorkerPool> ownPool;
        if (!sharedPool) {
            ownPool = std::make_unique<detail::WorkerPool>(detail::AvailableCores());
        }
        detail::WorkerPool& pool = sharedPool ? detail::ApiAccess::Of(*sharedPool) : *ownPool;
        // A copy, so that dropping the profile does not change the caller's picture.
        detail::PictureInfo colour = p.info;
        if (!e.metadata) {
            colour.icc.clear();
        }
        // The writers take rows, so this builds lists of pointers into the picture's own memory
        // and copies no samples. The picture must stay unchanged until the writer returns.
        if (p.format == PixelFormat::Yuv) {
            // Rows over the picture's planes, only read.
            detail::RowPicture rows;
            // Copies only the description part of the row picture. The next line then puts in the
            // profile as the options want it, possibly empty.
            static_cast<detail::PictureInfo&>(rows) = p.info;
            rows.icc = colour.icc;
            for (int k = 0; k < p.planeCount; ++k) {
                detail::RowPlane& plane = rows.planes[k];
                plane.width = p.planes[k].width;
                plane.height = p.planes[k].height;
                for (uint32_t y = 0; y < plane.height; ++y) {
                    // The rows are pointers to non-const, hence the cast; nothing may write
                    // through them. Row 2 of a plane with a stride of 1920 starts at byte 3840.
                    plane.rows.push_back(const_cast<uint8_t*>(p.planes[k].data.data()) + y * p.strides[k]);
                }
            }
            detail::RowPicture alpha;
            if (p.hasAlpha) {
                static_cast<detail::PictureInfo&>(alpha) = p.alphaInfo;
                alpha.planes[0].width = p.alpha.width;
                alpha.planes[0].height = p.alpha.height;
                // Alpha has no stride of its own: its rows are packed, so 100 samples of 2 bytes
                // make a stride of 200.
                const size_t stride = size_t(p.alpha.width) * size_t(p.alphaInfo.bytesPerSample);
                for (uint32_t y = 0; y < p.alpha.height; ++y) {
                    alpha.planes[0].rows.push_back(const_cast<uint8_t*>(p.alpha.data.data()) + y * stride);
                }
            }
            // Each case returns, so the code after this block sees interleaved pictures only.
            switch (e.format) {
            case FileFormat::Y4m:
                detail::EmitY4M(rows, sink);
                return;
            case FileFormat::Png: {
                detail::EncodePicturePng(rows, p.hasAlpha ? &alpha : nullptr, p.alphaPremultiplied,
                                         PngOptionsOf(e, pool), sink);
                return;
            }
            case FileFormat::Jpeg: {
                detail::JpegOptions options = JpegOptionsOf(e);
                options.icc = colour.icc;
                detail::EncodePictureJpeg(rows, nullptr, options, pool, sink);
                return;
            }
            }
        }
        // Interleaved RGB or RGBA.
        const bool withAlpha = p.format == PixelFormat::Rgba8 || p.format == PixelFormat::Rgba16;
        // Bytes in a sample: 1 for 8 bits, 2 for 16.
        const int bytes = p.bitDepth / 8;
        const unsigned channels = withAlpha ? 4 : 3;
        const uint8_t* data = picture.Data();
        const size_t stride = p.strides[0];
        if (e.format == FileFormat::Y4m) {
            Invalid("YUV4MPEG2 output needs a Yuv picture");
        }
        if (e.format == FileFormat::Png) {
            // Interleaved samples are written at the depth they have. 0 accepts that depth,
            // whereas asking for 8 bits of an Rgba16 picture is refused rather than converted.
            if (e.pngBitDepth != 0 && e.pngBitDepth != p.bitDepth) {
                Invalid("A picture of format " + std::string(Name(p.format)) + " is written as a PNG of " +
                        std::to_string(p.bitDepth) + " bits, not " + std::to_string(e.pngBitDepth));
            }
            detail::PngFormat format;
            format.width = p.width;
            format.height = p.height;
            format.bitDepth = p.bitDepth;
            format.color = withAlpha ? detail::PngColor::Rgba : detail::PngColor::Rgb;
            detail::EncodePng(format, data, stride, detail::PngOptionsFor(colour, PngOptionsOf(e, pool)), sink);
            return;
        }
        detail::JpegOptions options = JpegOptionsOf(e); // its rows are RGB: no chroma to upsample
        options.icc = colour.icc;
        // The pixels are RGB by now and cannot show how the chroma was sampled, so the picture's
        // info is asked.
        const bool source444 = p.info.planeCount == 3 && ChromaOf(p.info) == Chroma::Yuv444;
        detail::EncodeJpeg(
            p.width, p.height, false, source444,
            [&](uint32_t first, uint32_t count, uint8_t* dst, size_t dstStride) {
                // Fills the writer's buffer with rows of 8-bit RGB. first counts rows of the
                // picture while dst starts at the batch: with first = 16, k = 3 reads row 19 and
                // writes row 3.
                for (uint32_t k = 0; k < count; ++k) {
                    const uint8_t* src = data + size_t(first + k) * stride;
                    uint8_t* out = dst + size_t(k) * dstStride;
                    for (uint32_t x = 0; x < p.width; ++x) {
                        for (unsigned c = 0; c < 3; ++c) {
                            // An index in samples, not bytes. For RGBA, x = 5 and c = 2 give 22,
                            // which is byte 44 at 16 bits, and the output goes to 3 * 5 + 2 = 17.
                            // As c stops at 2, alpha is skipped without blending.
                            const size_t i = size_t(x) * channels + c;
                            if (bytes == 1) {
                                out[3 * size_t(x) + c] = src[i];
                            } else {
                                uint16_t v;
                                // memcpy because the byte pointer need not be aligned for a
                                // uint16_t. The samples are read in the machine's own byte order.
                                std::memcpy(&v, src + 2 * i, 2);
                                // Scales 0..65535 to 0..255, with half the divisor added to round
                                // to nearest: 128 gives 0, 129 gives 1, 32768 gives 128 and 65535
                                // gives 255. The largest product, 65535 * 255 + 32767, fits in 32
                                // bits.
                                out[3 * size_t(x) + c] = uint8_t((uint32_t(v) * 255 + 32767) / 65535);
                            }
                        }
                    }
                }
            },
            options, pool, sink);
    });
}

void EncodePictureToFile(const Picture& picture, const EncodeOptions& options, const std::string& path,
                         WorkerPool* pool)
{
    // EncodePicture has a Call of its own; this outer one covers opening, writing and committing
    // the file. Commit is skipped if the encoding throws.
    detail::Call([&] {
        Velkor::OutputFile out(path);
        EncodePicture(picture, options, [&](const uint8_t* data, size_t size) { out.Write(data, size); }, pool);
        out.Commit();
    });
}


} // namespace Photo
} // namespace Velkor
