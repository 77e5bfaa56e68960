/*
 * Codes one synthetic picture twice with libaom, as a coarse base layer and then as a finer layer
 * predicted from it, and joins the bytes. The encoder is configured and told of the two layers
 * before it sees a picture. Each encode call then needs its layer id and reference setup first,
 * and its packets are drained before the next layer starts, which gives the size of each part.
 * Failures reported to Check become exceptions.
 */
#include "av1_layers.h"

#include <stdexcept>
#include <string>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include "heif_writer.h"

namespace VelkorTest {

namespace {

void Check(aom_codec_err_t result, const char* what)
{
    if (result != AOM_CODEC_OK) {
        throw std::runtime_error(std::string("libaom: ") + what + ": " + aom_codec_err_to_string(result));
    }
}

} // namespace

LayeredAv1 EncodeLayeredAv1(uint32_t width, uint32_t height)
{
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    Check(aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME), "config");
    cfg.g_w = width;
    cfg.g_h = height;
    cfg.g_timebase.num = 1;
    cfg.g_timebase.den = 30;
    // Without lookahead a frame's packets come out right after its encode call, which the byte
    // count per layer relies on.
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = 1;
    cfg.rc_end_usage = AOM_CBR;
    cfg.rc_target_bitrate = 2000;
    cfg.kf_max_dist = 0;
    aom_codec_ctx_t codec;
    Check(aom_codec_enc_init(&codec, iface, &cfg, 0), "init");
    LayeredAv1 out;
    // From here on the encoder context exists, so a throw has to pass through the handler that
    // destroys it.
    try {
        Check(aom_codec_control(&codec, AOME_SET_CPUUSED, 9), "speed");
        aom_svc_params_t svc{};
        svc.number_spatial_layers = 2;
        svc.number_temporal_layers = 1;
        for (int i = 0; i < 2; ++i) {
            svc.scaling_factor_num[i] = 1;
            svc.scaling_factor_den[i] = 1;
        }
        // A coarse base, a fine enhancement.
        svc.min_quantizers[0] = 50;
        svc.max_quantizers[0] = 56;
        svc.min_quantizers[1] = 2;
        svc.max_quantizers[1] = 10;
        svc.layer_target_bitrate[0] = 200;
        svc.layer_target_bitrate[1] = 2000;
        svc.framerate_factor[0] = 1;
        Check(aom_codec_control(&codec, AV1E_SET_SVC_PARAMS, &svc), "svc params");

        aom_image_t image;
        if (!aom_img_alloc(&image, AOM_IMG_FMT_I420, width, height, 32)) {
            throw std::runtime_error("libaom: can't allocate the picture");
        }
        for (int p = 0; p < 3; ++p) {
            // Chroma sizes round up: a width of 65 gives 33 samples. Rows lie stride bytes apart,
            // which can be more than the width.
            const uint32_t w = p == 0 ? width : (width + 1) / 2, h = p == 0 ? height : (height + 1) / 2;
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    image.planes[p][y * uint32_t(image.stride[p]) + x] =
                        uint8_t(SyntheticSample(p, x, y, width, height, 8));
                }
            }
        }
        for (int layer = 0; layer < 2; ++layer) {
            aom_svc_layer_id_t id{layer, 0};
            Check(aom_codec_control(&codec, AV1E_SET_SVC_LAYER_ID, &id), "layer id");
            // The base refreshes slot 0; the enhancement predicts from it
            // (LAST) and refreshes slot 1.
            aom_svc_ref_frame_config_t refs{};
            // All seven references point at slot 0, but only those flagged in reference[] are
            // used: none for the base, the first for the enhancement.
            for (int r = 0; r < 7; ++r) {
                refs.ref_idx[r] = 0;
            }
            if (layer == 0) {
                refs.refresh[0] = 1;
            } else {
                refs.reference[0] = 1;
                refs.refresh[1] = 1;
            }
            Check(aom_codec_control(&codec, AV1E_SET_SVC_REF_FRAME_CONFIG, &refs), "references");
            // Both layers carry time 0 because they show the same moment. Only the base is forced
            // to a key frame; the enhancement must stay free to predict.
            Check(aom_codec_encode(&codec, &image, 0, 1, layer == 0 ? AOM_EFLAG_FORCE_KF : 0), "encode");
            size_t bytes = 0;
            aom_codec_iter_t iter = nullptr;
            while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&codec, &iter)) {
                if (pkt->kind == AOM_CODEC_CX_FRAME_PKT) {
                    const uint8_t* data = static_cast<const uint8_t*>(pkt->data.frame.buf);
                    out.temporalUnit.insert(out.temporalUnit.end(), data, data + pkt->data.frame.sz);
                    bytes += pkt->data.frame.sz;
                }
            }
            // The sizes add up to temporalUnit's length, so its first layerSizes[0] bytes are the
            // base alone.
            out.layerSizes.push_back(bytes);
        }
        aom_img_free(&image);
    } catch (...) {
        aom_codec_destroy(&codec);
        throw;
    }
    aom_codec_destroy(&codec);
    // marker 1, version 1; seq_profile 0, seq_level_idx_0 8 (4.0); main
    // tier, 8 bits, 4:2:0 (chroma_subsampling_x and _y); no initial delay.
    out.av1C = {0x81, 0x08, 0x0C, 0x00};
    // The record is fixed, not read from the stream, so a change of the coded format needs a
    // matching change here.
    return out;
}

} // namespace VelkorTest
