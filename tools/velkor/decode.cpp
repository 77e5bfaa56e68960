/*
 * Turns a decode plan into pictures in memory by walking the plan as a tree. ReconstructImage
 * picks a path by the plan's kind: the HEVC decoder alone, the grid decoder over a checked tile
 * decoder, or recursion into the inputs followed by blending on a canvas. Samples travel as host
 * frames inside the decoders and the blender, and as Picture values between the steps. The plan's
 * colour description goes on after the samples exist, and its transforms come last. DecodeImage
 * runs the same path a second time for the alpha image. Failures leave as exceptions, so a caller
 * gets a finished picture or none.
 */
#include "decode.h"

#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Core/Exception.h"
#include "Decoders/DecoderHevcFF.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "Proc/Interfaces/Effect.h"
#include "transforms.h"

namespace Velkor {
namespace Tool {

namespace {

using Heif::DecodePlan;
using Heif::ImageKind;
using Proc::Codec::DecoderGridVideo;
using Proc::Codec::DecoderHevcFF;
using Proc::Codec::DecoderInternalVideo;

std::string Size(uint64_t w, uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The tile decoder as the grid decoder sees it, checking what it gives back:
// every tile picture has the size of the tiles' ispe (the grid decoder
// steps by that size), and the pictures are counted, so that a tile that
// gave none (a black cell) or more than one is not passed off as the image.
class CheckedTileDecoder : public DecoderInternalVideo {
public:
    CheckedTileDecoder(uint32_t width, uint32_t height) : m_width(width), m_height(height) {}

    bool Open(const SP<const Conf::IFormatCodecVideo>& format) override { return m_decoder.Open(format); }
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const override
    {
        m_decoder.UpdateFormatCodec(format);
    }
    // The picture count is not reset here, so it covers the object's whole life; DecodeGrid
    // therefore makes a new one for each plan.
    void Flush(long long time) override { m_decoder.Flush(time); }
    void ReleaseInternalData() override { m_decoder.ReleaseInternalData(); }
    Proc::Codec::ImplId GetImplId() const override { return m_decoder.GetImplId(); }
    Ratio GetFPS() const override { return m_decoder.GetFPS(); }
    void AddExtraStatistic(Core::Property& statistics) override { m_decoder.AddExtraStatistic(statistics); }

    SP<Proc::IDataVideo> DecodeInternal(const SP<const Proc::IDataPacket>& packet) override
    {
        // A null result passes through uncounted, whether the decoder is still holding the picture
        // back or has none to give.
        SP<Proc::IDataVideo> tile = m_decoder.DecodeInternal(packet);
        if (tile) {
            const Proc::FrameInfo info = tile->GetFrameInfo();
            if (info.width != m_width || info.height != m_height) {
                // The number is that of pictures accepted so far, so the first tile is reported as
                // 0.
                VELKOR_THROW("Grid tile " + std::to_string(m_pictures) + " decoded to " + Size(info.width, info.height) +
                             ", not the " + Size(m_width, m_height) + " of its 'ispe'");
            }
            ++m_pictures;
        }
        return tile;
    }

    uint64_t Pictures() const { return m_pictures; }

private:
    DecoderHevcFF m_decoder;
    uint32_t m_width;
    uint32_t m_height;
    uint64_t m_pictures = 0;
};

// Width and height are the plan's output size, which need not be the decoded size. An unspecified
// range in the frame leaves the one PictureFromFrame set, while the matrix is taken over as it is;
// ApplyColour can still replace both.
Picture ToPicture(const SP<Proc::IDataVideo>& frame, uint32_t width, uint32_t height)
{
    Picture pic = PictureFromFrame(frame->GetAVFrame(), frame->GetPixelFormat(), width, height);
    Proc::FrameInfo info = frame->GetFrameInfo();
    if (info.colorRange != AVCOL_RANGE_UNSPECIFIED) {
        pic.colorRange = info.colorRange;
    }
    pic.colorSpace = info.colorSpace;
    return pic;
}

Picture DecodeCoded(const DecodePlan& plan)
{
    DecoderHevcFF decoder;
    if (!decoder.Open(Heif::CreateFormat(plan))) {
        VELKOR_THROW("Can't open the HEVC decoder");
    }
    // Pictures the item is predicted from go first, in decoding order; the
    // item's own picture is the one with the last presentation time.
    const int64_t own = int64_t(plan.referencePackets.size());
    // Presentation times serve only as labels here: with two reference packets these get 0 and 1
    // and the item gets 2, so a picture is recognised whatever call returns it.
    SP<Proc::IDataVideo> picture;
    auto take = [&](const SP<Proc::IDataVideo>& frame) {
        if (frame && frame->GetPTS() == own) {
            picture = frame;
        }
    };
    for (size_t i = 0; i < plan.referencePackets.size(); ++i) {
        take(decoder.DecodeInternal(Heif::CreatePacket(plan.referencePackets[i], int64_t(i))));
    }
    take(decoder.DecodeInternal(Heif::CreatePacket(plan.packet, own)));
    // A null packet asks for pictures the decoder still holds. Reference pictures may come out
    // first and take() drops them, so the loop runs until the item's own picture appears or the
    // decoder is empty.
    while (!picture) {
        SP<Proc::IDataVideo> frame = decoder.DecodeInternal(nullptr);
        if (!frame) {
            break;
        }
        take(frame);
    }
    if (!picture) {
        VELKOR_THROW("The decoder gave no picture for item " + std::to_string(plan.itemId));
    }
    const Proc::FrameInfo info = picture->GetFrameInfo();
    // The comparison is with the coded format's size; the plan's own width and height are applied
    // afterwards, in ToPicture.
    if (info.width != plan.format.width || info.height != plan.format.height) {
        VELKOR_THROW("Item " + std::to_string(plan.itemId) + " decoded to " + Size(info.width, info.height) +
                     ", not the " + Size(plan.format.width, plan.format.height) + " of its 'ispe'");
    }
    return ToPicture(picture, plan.width, plan.height);
}

Picture DecodeGrid(const DecodePlan& plan)
{
    // The raw pointer is kept only to read the count after the decode. It owns nothing and is
    // valid while the decoder objects below live, which is until this function returns.
    auto* checked = new CheckedTileDecoder(plan.format.tileWidth, plan.format.tileHeight);
    std::unique_ptr<DecoderInternalVideo> tileDecoder(checked);
    DecoderGridVideo decoder(SP<Proc::IStreamRaw>(), tileDecoder, Proc::EffectFactory::Create());
    if (!decoder.Open(Heif::CreateFormat(plan))) {
        VELKOR_THROW("Can't open the HEVC tile decoder");
    }
    // As a host does: the frame is held back until the drain at the end.
    SP<Proc::IDataVideo> frame = decoder.Decode(Heif::CreatePacket(plan.packet));
    if (!frame) {
        frame = decoder.Decode(SP<const Proc::IDataPacket>());
    }
    if (!frame) {
        VELKOR_THROW("The decoder gave no picture for item " + std::to_string(plan.itemId));
    }
    // The count is final only after the drain above. With 12 tiles of which one gave nothing it is
    // 11, and the picture is refused although the grid decoder returned a frame.
    if (checked->Pictures() != plan.tileItems.size()) {
        VELKOR_THROW("Grid item " + std::to_string(plan.itemId) + " gave " + std::to_string(checked->Pictures()) +
                     " tile pictures for " + std::to_string(plan.tileItems.size()) + " tiles");
    }
    return ToPicture(frame, plan.width, plan.height);
}

// A host picture holding a copy of the samples.
SP<Proc::IDataVideo> ToFrame(const Picture& pic)
{
    Proc::FrameInfo info;
    info.width = pic.width;
    info.height = pic.height;
    info.colorRange = pic.colorRange;
    info.colorSpace = pic.colorSpace;
    info.colorPrimaries = pic.colorPrimaries;
    info.colorTrc = pic.colorTrc;
    SP<Proc::DataVideoFF> frame = Proc::DataVideoFF::Create(pic.format, info, nullptr);
    if (!frame) {
        VELKOR_THROW("Can't create a picture of " + Size(pic.width, pic.height));
    }
    AVFrame* f = frame->GetAVFrame();
    for (int p = 0; p < pic.planeCount; ++p) {
        const Plane& plane = pic.planes[p];
        // Picture planes are packed without padding, so a row is its samples times their size: 100
        // samples of 2 bytes make 200. Frame rows start linesize apart, which can be more, hence a
        // copy row by row. Plane width, not picture width, is used because chroma planes can be
        // narrower.
        const size_t rowBytes = size_t(plane.width) * size_t(pic.bytesPerSample);
        for (uint32_t y = 0; y < plane.height; ++y) {
            // The cast keeps the offset signed; an unsigned y times a negative linesize would
            // wrap.
            std::memcpy(f->data[p] + ptrdiff_t(y) * f->linesize[p], plane.data.data() + y * rowBytes, rowBytes);
        }
    }
    return frame;
}

// The nominal YCbCr of a 16-bit RGB colour, by the picture's matrix.
Proc::Color NominalColour(const uint16_t rgba[4], AVColorSpace space)
{
    // The fourth component is not used: the fill colour is drawn opaque. Luma lies in 0 to 1 and
    // the two chroma values in -0.5 to 0.5, which is why the RGB case below shifts two of its
    // planes by 0.5.
    const double r = rgba[0] / 65535.0, g = rgba[1] / 65535.0, b = rgba[2] / 65535.0;
    if (space == AVCOL_SPC_RGB) {
        return Proc::Color{g, b - 0.5, r - 0.5, Proc::OPACITY_OPAQUE}; // planes G, B, R
    }
    // These weights also serve for an unspecified matrix and for those not tested below.
    double kr = 0.299, kb = 0.114; // ITU-T H.273 matrix 5 and 6
    if (space == AVCOL_SPC_BT709) {
        kr = 0.2126;
        kb = 0.0722;
    } else if (space == AVCOL_SPC_BT2020_NCL || space == AVCOL_SPC_BT2020_CL) {
        kr = 0.2627;
        kb = 0.0593;
    }
    // Pure red with the default weights gives y = 0.299, Cb = -0.299 / 1.772 = -0.169 and Cr =
    // 0.701 / 1.402 = 0.5. White gives y = 1 and no chroma under each set of weights.
    const double y = kr * r + (1 - kr - kb) * g + kb * b;
    return Proc::Color{y, (b - y) / (2 * (1 - kb)), (r - y) / (2 * (1 - kr)), Proc::OPACITY_OPAQUE};
}

// Draws the inputs into a canvas of the plan's size with the host's image
// blender: a grid of images on black, an overlay on its fill colour.
Picture Compose(const DecodePlan& plan, const std::vector<Picture>& inputs)
{
    // A plan without inputs ends here with std::out_of_range, since the canvas needs a first input
    // to take its format and colour from.
    const Picture& first = inputs.at(0);
    for (const Picture& in : inputs) {
        if (in.format != first.format) {
            VELKOR_THROW("The input images of item " + std::to_string(plan.itemId) +
                         " decode to differing pixel formats, which is not supported");
        }
    }
    Proc::FrameInfo info;
    info.width = plan.width;
    info.height = plan.height;
    info.colorRange = first.colorRange;
    info.colorSpace = first.colorSpace;
    SP<Proc::DataVideoFF> canvas = Proc::DataVideoFF::Create(first.format, info, nullptr);
    if (!canvas) {
        VELKOR_THROW("Can't create a canvas of " + Size(plan.width, plan.height));
    }
    canvas->Fill(plan.kind == ImageKind::OVERLAY ? NominalColour(plan.fill, first.colorSpace)
                                                 : Proc::Color::Black(Proc::OPACITY_OPAQUE));
    SP<Proc::IEffect> blender = Proc::EffectFactory::Create()->CreateEffect(
        Proc::SettingsEffectImageBlender::CLASS_ID, Proc::ImplNames::DEFAULT, SP<const Proc::SettingsEffect>());
    if (!blender) {
        VELKOR_THROW("Can't create image blender");
    }
    // Inputs are drawn in the plan's order, so where they overlap a later one lies over an earlier
    // one. An input without a placement throws from at().
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& at = plan.placements.at(i);
        // Offsets beyond 32 bits place nothing inside the canvas.
        if (at.first <= INT32_MIN || at.first >= INT32_MAX || at.second <= INT32_MIN || at.second >= INT32_MAX) {
            continue;
        }
        const SP<const Proc::SettingsEffectImageBlender> settings(new Proc::SettingsEffectImageBlender(
            int32_t(at.first), int32_t(at.second), 255, Proc::BLEND_ALPHA_MODE_NONE));
        blender->SetSettings(*settings);
        blender->Process(canvas, ToFrame(inputs[i]));
    }
    Picture out = PictureFromFrame(canvas->GetAVFrame(), first.format, plan.width, plan.height);
    // Primaries, transfer and the like were not set on the canvas, so the first input stands for
    // all of them until the plan's own colour is applied.
    out.CopyColourFrom(first);
    return out;
}

void ApplyColour(const Heif::ColourInfo& colour, Picture& pic)
{
    if (colour.hasNclx) {
        // ISO/IEC 23091-2 code points are FFmpeg's; 2 means unspecified.
        pic.colorRange = colour.nclx.full_range_flag ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        if (colour.nclx.matrix_coefficients != 2) {
            pic.colorSpace = AVColorSpace(colour.nclx.matrix_coefficients);
        }
        if (colour.nclx.colour_primaries != 2) {
            pic.colorPrimaries = AVColorPrimaries(colour.nclx.colour_primaries);
        }
        if (colour.nclx.transfer_characteristics != 2) {
            pic.colorTrc = AVColorTransferCharacteristic(colour.nclx.transfer_characteristics);
        }
    }
    // A profile is kept beside the nclx values. With neither in the plan, a derived image keeps
    // what it took from its input.
    if (!colour.icc.empty()) {
        pic.icc = colour.icc;
    }
}

AVPixelFormat GrayFormat(int bitDepth)
{
    // Only depths with an FFmpeg gray format listed here pass; 11 bits, for example, throws.
    switch (bitDepth) {
    case 8: return AV_PIX_FMT_GRAY8;
    case 9: return AV_PIX_FMT_GRAY9LE;
    case 10: return AV_PIX_FMT_GRAY10LE;
    case 12: return AV_PIX_FMT_GRAY12LE;
    case 14: return AV_PIX_FMT_GRAY14LE;
    case 16: return AV_PIX_FMT_GRAY16LE;
    default: VELKOR_THROW("No gray format of " + std::to_string(bitDepth) + " bits");
    }
}

} // namespace

Picture ReconstructImage(const DecodePlan& plan, bool applyTransforms)
{
    Picture picture;
    switch (plan.kind) {
    case ImageKind::CODED: picture = DecodeCoded(plan); break;
    case ImageKind::GRID: picture = DecodeGrid(plan); break;
    case ImageKind::IDENTITY: picture = ReconstructImage(plan.inputs.at(0), true); break;
    case ImageKind::TILED:
    case ImageKind::OVERLAY: {
        // The decoded inputs are all held in memory together until the composition is done.
        std::vector<Picture> inputs;
        for (const DecodePlan& input : plan.inputs) {
            inputs.push_back(ReconstructImage(input, true));
        }
        picture = Compose(plan, inputs);
        break;
    }
    }
    // Colour goes on after composing, so a derived image's own description overrides the one
    // inherited from its inputs.
    ApplyColour(plan.colour, picture);
    if (applyTransforms) {
        picture = ApplyTransforms(std::move(picture), plan.transforms);
    }
    return picture;
}

DecodedImage DecodeImage(const DecodePlan& plan, bool applyTransforms, bool withAlpha)
{
    DecodedImage out;
    out.picture = ReconstructImage(plan, applyTransforms);
    if (withAlpha && !plan.alpha.empty()) {
        // The alpha image's own transforms apply even when the caller asked for none; the main
        // image's transforms follow below only when asked for.
        Picture coded = ReconstructImage(plan.alpha[0], true);
        // The alpha values are the samples of the first plane.
        Picture alpha = MakePicture(GrayFormat(coded.bitDepth), coded.width, coded.height);
        // Moving the plane keeps the samples at their coded depth and unscaled: a 10-bit alpha
        // stays 10-bit. The chroma planes, if there are some, are dropped with the coded picture.
        alpha.planes[0].data = std::move(coded.planes[0].data);
        if (applyTransforms) {
            alpha = ApplyTransforms(std::move(alpha), plan.transforms);
        }
        out.hasAlpha = true;
        out.alpha = std::move(alpha);
        out.alphaPremultiplied = plan.alphaPremultiplied;
    }
    return out;
}

} // namespace Tool
} // namespace Velkor
