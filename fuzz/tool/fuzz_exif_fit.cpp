// Exif from a file cut to fit a JPEG marker (FitExif), and its orientation
// set (SetExifOrientation), on arbitrary bytes: the TIFF walker and writer
// under them. Nothing may escape but std::bad_alloc; the result must fit
// the room, be the input itself when that fitted, say what it left out
// otherwise, and read back as a TIFF structure whenever it is not empty.
//
// Input:
//   bytes 0-1  the room: 8 + (value % 65528) bytes
//   rest       the Exif data (the TIFF header first)
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "Core/Exception.h"
#include "FuzzAllowed.h"
#include "FuzzInput.h"
#include "metadata.h"
#include "tiff.h"

using namespace Velkor::Photo::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput::Reader r(data, size);
    const size_t room = 8 + (size_t(r.Byte()) << 8 | r.Byte()) % 65528;
    const std::vector<uint8_t> tiff = r.Rest();
    try {
        const FittedExif fit = FitExif(tiff, room);
        if (fit.tiff.size() > room) {
            FuzzAllowed::Finding("FitExif: more than the room");
        }
        if (tiff.size() <= room ? (fit.tiff != tiff || !fit.leftOut.empty()) : fit.leftOut.empty()) {
            FuzzAllowed::Finding("FitExif: changed what fitted, or left out nothing unsaid");
        }
        if (!fit.tiff.empty() && tiff.size() > room) {
            const TiffReader back = TiffReader::WithHeader(fit.tiff.data(), fit.tiff.size());
            back.Ifd(back.FirstIfd());
        }
        std::vector<uint8_t> turned = tiff;
        SetExifOrientation(turned, 1);
        if (turned.size() != tiff.size()) {
            FuzzAllowed::Finding("SetExifOrientation changed the size");
        }
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        FuzzAllowed::Finding("FitExif: " + Velkor::GetDescription(e));
    }
    return 0;
}
