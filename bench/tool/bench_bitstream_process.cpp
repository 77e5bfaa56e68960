// Whole-process runs of the bitstream commands beside the FFmpeg programs
// doing the same work on the same clip, interleaved (A B A B ...) in one
// run: for each run the wall time (fork to exit), the CPU time (user +
// system, from wait4) and the peak resident memory (ru_maxrss); medians,
// and the ratio velkor / peer.
//
//   pts on the MP4       velkor pts clip.mp4      ffprobe -show_entries packet=pts,dts,flags clip.mp4
//   pts on the stream    velkor pts clip.264      ffprobe -show_entries packet=pts,dts,flags clip.264
//   nalus                velkor nalus clip.264    ffprobe -show_entries packet=pos,size,flags clip.264
//   mp4                  velkor mp4 clip.264 o    ffmpeg -i clip.264 -c copy o.mp4
//   annexb               velkor annexb clip.mp4 o ffmpeg -i clip.mp4 -c copy -bsf:v h264_mp4toannexb o.264
//   annexb, HEVC         velkor annexb hevc.mp4 o ffmpeg -i hevc.mp4 -c copy -bsf:v hevc_mp4toannexb o.265
//
// Both sides print their table to /dev/null. ffprobe's packet list is the
// peer of nalus as of pts: it reads the whole stream and prints one line per
// piece of it (access units there, NAL units here, about four per access
// unit).
//
// Input, made once and kept in the build folder (delete it to make it
// again): about 75 MB of 1080p H.264 (libx264 veryfast, 20 Mbit/s, 30 s of
// testsrc2 with temporal noise, B-frames), as an Annex B stream and the same
// remuxed into MP4 by ffmpeg; and about 75 MB of 1080p HEVC (libx265
// ultrafast, 20 Mbit/s, the same source) in MP4. This program links no
// FFmpeg library, so that
// its own resident memory (the floor of a child's ru_maxrss) stays small.
//
// Usage: bench_bitstream [--pairs N] [--extra NAME=VELKOR] [--data DIR]
// --extra runs another velkor binary (an older build, say) in the same
// interleaving, for before/after figures.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "process_util.h"

namespace {

struct Sample {
    double wall = 0;
    double cpu = 0;
    double rssMiB = 0;
};

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Runs argv (its output to /dev/null); a failed run ends the benchmark,
// since it would be no comparison.
Sample Run(const std::vector<std::string>& argv)
{
    const VelkorTest::MeasuredRun run = VelkorTest::RunMeasured(argv);
    if (run.status != 0) {
        std::string command;
        for (const std::string& a : argv) {
            command += a + " ";
        }
        std::cerr << "failed: " << command << "\n";
        std::exit(1);
    }
    return Sample{run.wall, run.cpu, run.rssMiB};
}

using VelkorTest::Median;

struct Side {
    std::string name;
    std::vector<std::string> argv;
    std::vector<Sample> samples;
};

struct Row {
    std::string operation;
    std::vector<Side> sides; // velkor first, the peer last
};

void MakeInputs(const std::string& stream, const std::string& mp4, const std::string& hevcMp4)
{
    if (!Exists(hevcMp4)) {
        std::cerr << "encoding " << hevcMp4 << " (once; kept in the build tree)\n";
        const std::string encode =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -vf noise=alls=12:allf=t "
            "-t 30 -pix_fmt yuv420p -c:v libx265 -preset ultrafast -b:v 20M -x265-params log-level=error "
            "-tag:v hvc1 " + hevcMp4;
        if (std::system(encode.c_str()) != 0) {
            std::cerr << "could not encode the HEVC clip\n";
            std::exit(1);
        }
    }
    if (!Exists(stream)) {
        std::cerr << "encoding " << stream << " (once; kept in the build tree)\n";
        const std::string encode =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -vf noise=alls=12:allf=t "
            "-t 30 -pix_fmt yuv420p -c:v libx264 -preset veryfast -b:v 20M -maxrate 24M -bufsize 40M -bf 3 -threads 8 "
            "-f h264 " + stream;
        if (std::system(encode.c_str()) != 0) {
            std::cerr << "could not encode the clip\n";
            std::exit(1);
        }
    }
    if (!Exists(mp4)) {
        const std::string remux = "ffmpeg -nostdin -loglevel error -y -i " + stream + " -c copy " + mp4;
        if (std::system(remux.c_str()) != 0) {
            std::cerr << "could not remux the clip\n";
            std::exit(1);
        }
    }
}

double FileMiB(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? double(st.st_size) / (1 << 20) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    int pairs = 7;
    std::string dir = VELKOR_BENCH_DATA_DIR;
    std::vector<std::pair<std::string, std::string>> extras;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc) {
            pairs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--data" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--extra" && i + 1 < argc) {
            const std::string option = argv[++i];
            const size_t eq = option.find('=');
            if (eq == std::string::npos) {
                std::cerr << "--extra NAME=VELKOR\n";
                return 2;
            }
            extras.emplace_back(option.substr(0, eq), option.substr(eq + 1));
        } else {
            std::cerr << "usage: " << argv[0] << " [--pairs N] [--extra NAME=VELKOR] [--data DIR]\n";
            return 2;
        }
    }
    const std::string stream = dir + "/bitstream_1080p_20M.264";
    const std::string mp4 = dir + "/bitstream_1080p_20M.mp4";
    const std::string hevcMp4 = dir + "/bitstream_1080p_20M_hevc.mp4";
    MakeInputs(stream, mp4, hevcMp4);
    const std::string outMp4 = dir + "/bench_out.mp4";
    const std::string outAnnexB = dir + "/bench_out.264";
    const std::string outHevc = dir + "/bench_out.265";

    const auto velkorSides = [&](const std::vector<std::string>& args) {
        std::vector<Side> sides = {{"velkor", {VELKOR_TOOL_PATH}, {}}};
        for (const auto& extra : extras) {
            sides.push_back({extra.first, {extra.second}, {}});
        }
        for (Side& side : sides) {
            side.argv.insert(side.argv.end(), args.begin(), args.end());
        }
        return sides;
    };
    const auto row = [&](const std::string& operation, const std::vector<std::string>& velkorArgs,
                         const std::string& peerName, const std::vector<std::string>& peer) {
        Row r{operation, velkorSides(velkorArgs)};
        r.sides.push_back({peerName, peer, {}});
        return r;
    };
    std::vector<Row> rows = {
        row("pts, MP4", {"pts", mp4}, "ffprobe",
            {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,dts,flags", mp4}),
        row("pts, Annex B", {"pts", stream}, "ffprobe",
            {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,dts,flags", stream}),
        row("nalus, Annex B", {"nalus", stream}, "ffprobe",
            {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size,flags", stream}),
        row("mp4", {"mp4", stream, outMp4}, "ffmpeg",
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", stream, "-c", "copy", outMp4}),
        row("annexb", {"annexb", mp4, outAnnexB}, "ffmpeg",
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mp4, "-c", "copy", "-bsf:v", "h264_mp4toannexb",
             outAnnexB}),
        row("annexb, HEVC", {"annexb", hevcMp4, outHevc}, "ffmpeg",
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", hevcMp4, "-c", "copy", "-bsf:v", "hevc_mp4toannexb",
             outHevc}),
    };

    // The whole clip into the page cache first, so that no side pays for the disk.
    for (Row& r : rows) {
        for (Side& side : r.sides) {
            Run(side.argv);
        }
    }
    for (int pair = 0; pair < pairs; ++pair) {
        for (Row& r : rows) {
            for (Side& side : r.sides) {
                side.samples.push_back(Run(side.argv));
            }
        }
    }
    std::remove(outMp4.c_str());
    std::remove(outAnnexB.c_str());
    std::remove(outHevc.c_str());

    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("bench_bitstream: %s (%.1f MiB) and %s (%.1f MiB), 1080p H.264 at 20 Mbit/s; %s (%.1f MiB), 1080p "
                "HEVC; %d interleaved runs each, medians; this program's own peak RSS %.1f MiB\n\n",
                stream.c_str(), FileMiB(stream), mp4.c_str(), FileMiB(mp4), hevcMp4.c_str(), FileMiB(hevcMp4), pairs,
                double(self.ru_maxrss) / 1024.0);
    std::printf("| command | program | wall s | CPU s | peak RSS MiB | wall / peer | CPU / peer | RSS / peer |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        const Side& peer = r.sides.back();
        const auto median = [](const Side& s, double Sample::*field) {
            std::vector<double> v;
            for (const Sample& sample : s.samples) {
                v.push_back(sample.*field);
            }
            return Median(v);
        };
        for (const Side& side : r.sides) {
            const bool isPeer = &side == &peer;
            std::printf("| %s | %s | %.3f | %.3f | %.1f | %s | %s | %s |\n", r.operation.c_str(), side.name.c_str(),
                        median(side, &Sample::wall), median(side, &Sample::cpu), median(side, &Sample::rssMiB),
                        isPeer ? "" : std::to_string(median(side, &Sample::wall) / median(peer, &Sample::wall)).substr(0, 4).c_str(),
                        isPeer ? "" : std::to_string(median(side, &Sample::cpu) / median(peer, &Sample::cpu)).substr(0, 4).c_str(),
                        isPeer ? "" : std::to_string(median(side, &Sample::rssMiB) / median(peer, &Sample::rssMiB)).substr(0, 4).c_str());
        }
    }
    return 0;
}
