// `velkor info` and `velkor info --json` on arbitrary bytes: the tool's own
// description of a file, built from the HEIF reader and demuxer. The only
// failure it may report is the reader's Velkor::Exception (a file it cannot
// parse); everything it can parse it must describe, and the JSON form must
// be one valid JSON document (item names and other text from the file are
// escaped, so that no byte of the file can make it invalid) that lists
// every item of the file with its ID.
//
// Input: the file. It is handed to the command by a path (a memory file),
// as a user would; the output is captured.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Exception.h"
#include "FuzzAllowed.h"
#include "Heif/HeifFile.h"
#include "commands.h"

namespace {

// Runs the command on the file and returns its standard output, or the
// reader's message in `failure`.
std::string RunInfo(const std::string& path, bool json, std::string& failure)
{
    std::ostringstream captured;
    std::streambuf* const saved = std::cout.rdbuf(captured.rdbuf());
    try {
        std::vector<std::string> args{path};
        if (json) {
            args.insert(args.begin(), "--json");
        }
        if (Velkor::Tool::RunInfo(args) != Velkor::Tool::EXIT_OK) {
            FuzzAllowed::Finding("info returned a failure status without a failure");
        }
    } catch (const Velkor::Exception& e) {
        failure = Velkor::GetDescription(e);
    } catch (const std::exception& e) {
        std::cout.rdbuf(saved);
        FuzzAllowed::Finding(std::string("info: ") + e.what());
    }
    std::cout.rdbuf(saved);
    return captured.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("fuzz_heif_info", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        FuzzAllowed::Finding("cannot write the input file");
    }

    // What the reader makes of the file, to hold the description against
    // (read as info reads it: an image sequence without items is listed).
    size_t items = 0;
    std::string readerFailure;
    try {
        items = Velkor::Heif::HeifFile(data, size).items.size();
    } catch (const Velkor::Exception& e) {
        readerFailure = Velkor::GetDescription(e);
    }

    std::string failure;
    const std::string out = RunInfo(path, true, failure);
    if (failure != readerFailure) {
        FuzzAllowed::Finding("info failed otherwise than the reader: \"" + failure + "\" for \"" + readerFailure + "\"");
    }
    if (failure.empty()) {
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(out);
        } catch (const nlohmann::json::exception& e) {
            FuzzAllowed::Finding(std::string("info --json is not JSON: ") + e.what());
        }
        if (!j.is_object() || !j["items"].is_array() || j["items"].size() != items) {
            FuzzAllowed::Finding("info --json does not list every item");
        }
    }
    std::string textFailure;
    RunInfo(path, false, textFailure);
    if (textFailure != readerFailure) {
        FuzzAllowed::Finding("info (text) failed otherwise than the reader");
    }
    return 0;
}
