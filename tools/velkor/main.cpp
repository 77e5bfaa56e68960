// velkor: command-line front end of the Velkor codecs. It drives the module
// the way a host application does (the public decoder API over the host
// layer and the libavcodec tile decoder) so that it can be checked on real
// files.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <iostream>
#include <string>
#include <vector>

#include "Core/Exception.h"
#include "commands.h"
#include "velkor/photo/Photo.h"

using namespace Velkor::Tool;

namespace {

const Command COMMANDS[] = {
    {"decode", "decode the images of a HEIF file to .png, .jpg or .y4m", DECODE_HELP, RunDecode},
    {"info", "describe the items, images, grids and coding of a HEIF file", INFO_HELP, RunInfo},
    {"nalus", "list the NAL units of an H.264 or HEVC stream", NALUS_HELP, RunNalus},
    {"annexb", "write a container's H.264 or HEVC track as an Annex B stream", ANNEXB_HELP, RunAnnexB},
    {"mp4", "mux an Annex B H.264 or HEVC stream into MP4", MP4_HELP, RunMp4},
    {"record", "list, convert or build an avcC or hvcC record", RECORD_HELP, RunRecord},
    {"params", "decode the first parameter sets as JSON", PARAMS_HELP, RunParams},
    {"pts", "restore H.264 presentation times from decoding order", PTS_HELP, RunPts},
};

void PrintToolHelp(std::ostream& out)
{
    out << "Usage: velkor [--verbose] <command> [options] <arguments>\n\n"
           "Commands:\n";
    for (const Command& c : COMMANDS) {
        // Pads the name to ten columns: "info" gets 6 spaces, "annexb" gets 4. Names must not
        // exceed ten characters, because the subtraction is unsigned and would wrap to a huge
        // length.
        out << "  " << c.name << std::string(10 - std::strlen(c.name), ' ') << c.summary << "\n";
    }
    out << "\nOptions:\n"
           "  -h, --help     show this help (or, after a command, the command's help)\n"
           "  -v, --verbose  on failure, also print the call stack; show libavcodec's log\n\n"
           "Exit status: 0 success, 1 failed input, 2 wrong usage.\n";
}

// Global because libavutil's callback signature has no room for a flag of ours. main sets it once,
// before installing AvLog.
bool g_verbose = false;

// libavcodec's log lines (a damaged slice, a missing reference), and those
// of libavformat for the container commands, would break the one-line
// error report: they go to stderr with --verbose only.
void PrintLog(int, const std::string& line)
{
    if (g_verbose) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// One line: the description only; the stack follows when asked for.
void ReportFailure(const std::exception& e, bool verbose)
{
    std::string message = Velkor::GetDescription(e);
    // Keep the report to one line whatever the message holds.
    std::string::size_type nl = message.find('\n');
    // Without a newline, substr(0, npos) would also give the whole message; with "a\nb" only "a"
    // is printed.
    std::string first = nl == std::string::npos ? message : message.substr(0, nl);
    std::cerr << "velkor: " << first << "\n";
    if (verbose) {
        std::string stack = Velkor::GetStack(e);
        if (!stack.empty()) {
            // With no stack to show, the lines cut off above are printed instead, so verbose
            // output loses nothing of the message.
            std::cerr << stack << "\n";
        } else if (nl != std::string::npos) {
            std::cerr << message.substr(nl + 1) << "\n";
        }
    }
}

// A SIGINT, SIGTERM or SIGHUP during a write removes the output's
// temporary file (the outputs of every command are the photo library's or
// Velkor::OutputFiles: one list), then ends the process by the signal as
// it would have ended without the handler.
extern "C" void EndOnSignal(int signal)
{
    Velkor::Photo::RemovePartialOutputs();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void RemoveOutputsOnSignals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = EndOnSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&action.sa_mask, s); // one handler at a time
    }
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // A signal the shell had us ignore (nohup, a background job) stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(s, &action, nullptr);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bool verbose = false;
    size_t i = 0;
    for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
        if (args[i] == "-h" || args[i] == "--help") {
            PrintToolHelp(std::cout);
            return EXIT_OK;
        }
        if (args[i] == "-v" || args[i] == "--verbose") {
            verbose = true;
            continue;
        }
        std::cerr << "velkor: unknown option " << args[i] << " (see velkor --help)\n";
        return EXIT_USAGE;
    }
    if (i == args.size()) {
        PrintToolHelp(std::cerr);
        return EXIT_USAGE;
    }
    const Command* command = nullptr;
    for (const Command& c : COMMANDS) {
        if (args[i] == c.name) {
            command = &c;
        }
    }
    if (!command) {
        std::cerr << "velkor: unknown command '" << args[i] << "' (see velkor --help)\n";
        return EXIT_USAGE;
    }
    std::vector<std::string> rest;
    for (size_t k = i + 1; k < args.size(); ++k) {
        if (args[k] == "-h" || args[k] == "--help") {
            std::cout << command->help;
            return EXIT_OK;
        }
        if (args[k] == "-v" || args[k] == "--verbose") {
            verbose = true;
            continue;
        }
        rest.push_back(args[k]);
    }
    g_verbose = verbose;
    RemoveOutputsOnSignals();
    Velkor::Photo::SetLogCallback(PrintLog, true);
    try {
        return command->run(rest);
    } catch (const UsageError& e) {
        std::cerr << "velkor " << command->name << ": " << e.what() << " (see velkor " << command->name
                  << " --help)\n";
        return EXIT_USAGE;
    } catch (const std::bad_alloc&) {
        std::cerr << "velkor: Out of memory\n";
        return EXIT_FAILED_INPUT;
    } catch (const std::exception& e) {
        ReportFailure(e, verbose);
        return EXIT_FAILED_INPUT;
    }
}
