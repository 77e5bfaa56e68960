// The tool's HEIF reader on arbitrary bytes: parsing, item data, grid layout,
// tiles and transforms. The only failure it may report is Velkor::Exception;
// anything else (another exception, a crash, a sanitizer report) is a finding.

#include <cstddef>
#include <cstdint>

#include "Core/Exception.h"
#include "heif_reader.h"

using namespace Velkor::Tool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        HeifFile file(data, size);
        for (const Item& item : file.items) {
            try {
                file.GetTransforms(item);
                file.FindProperty(item, MakeFourCC("hvcC"));
                if (item.type == MakeFourCC("grid")) {
                    file.GetGrid(item);
                    for (const Item* tile : file.GetGridTiles(item)) {
                        file.GetItemData(*tile);
                    }
                } else {
                    file.GetItemData(item);
                }
            } catch (const Velkor::Exception&) {
            }
        }
        file.GetTopLevelImages();
        file.GetPrimaryItem();
    } catch (const Velkor::Exception&) {
    }
    return 0;
}
