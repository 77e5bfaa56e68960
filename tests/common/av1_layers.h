#pragma once

// A layered AV1 still picture for tests: one temporal unit of two spatial
// layers of the same size (a base of low quality, an enhancement predicted
// from it), as progressive AVIF images are coded, encoded with libaom's
// scalable coding (AV1E_SET_SVC_PARAMS). Its sequence header declares two
// operating points, as libaom writes them for two spatial layers: 0 both
// layers, 1 the base alone.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VelkorTest {

struct LayeredAv1 {
    std::vector<uint8_t> temporalUnit; // the OBUs of both layers, with size fields
    std::vector<size_t> layerSizes;    // bytes of each layer's part, in order
    std::vector<uint8_t> av1C;         // an av1C record for it (no configOBUs)
};

// The synthetic picture (heif_writer's SyntheticSample) of width x height,
// 4:2:0, 8 bits. Throws std::runtime_error when libaom fails.
LayeredAv1 EncodeLayeredAv1(uint32_t width, uint32_t height);

} // namespace VelkorTest
