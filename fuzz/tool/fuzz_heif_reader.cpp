// The HEIF reader and demuxer on arbitrary bytes: parsing, item data, and the
// decode plan of every item (which reads grid and overlay payloads, walks
// derived images and resolves transforms). The only failure they may report
// is Velkor::Exception; anything else (another exception, a crash, a
// sanitizer report) is a finding.

#include <cstddef>
#include <cstdint>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"

using namespace Velkor::Heif;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        HeifFile file(data, size);
        for (const Item& item : file.items) {
            try {
                file.GetTransforms(item);
                GetAuxiliaryImages(file, item.id);
                GetThumbnails(file, item.id);
                GetMetadata(file, item.id);
                file.GetItemData(item);
            } catch (const Velkor::Exception&) {
            }
            try {
                // Small limits keep the fuzzer on the logic, not on copies.
                DemuxLimits limits;
                limits.maxPixels = 1 << 20;
                MakeDecodePlan(file, item.id, limits);
            } catch (const Velkor::Exception&) {
            }
        }
        file.GetTopLevelImages();
        file.GetPrimaryItem();
    } catch (const Velkor::Exception&) {
    }
    return 0;
}
