// Output files (Core/Files.h): what appears at the path, with which
// permissions, where links point, what a failure and RemovePartialOutputs
// leave, and the writes out of order.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Core/Exception.h"
#include "Core/Files.h"

namespace {

class Folder {
public:
    Folder()
    {
        char name[] = "/tmp/velkor-files-XXXXXX";
        m_path = mkdtemp(name);
    }
    ~Folder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    // The names in the folder, sorted.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        DIR* d = opendir(m_path.c_str());
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string m_path;
};

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

mode_t Mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool IsLink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void Write(Velkor::OutputFile& out, const std::string& text)
{
    out.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

} // namespace

// Each row prepares the folder and names the output; the output is written
// and committed; then the file holds the new bytes with the permissions it
// should have, a link is still the link, and nothing else is left.
TEST(OutputFile, ReplacesInOneStepKeepingModeAndLinks)
{
    const mode_t mask = umask(022);
    umask(mask);
    struct Row {
        const char* name;
        std::function<std::string(const Folder&)> prepare; // the path to write
        const char* file;                                   // where the bytes land
        mode_t mode;
        std::vector<std::string> names; // the folder afterwards
    } rows[] = {
        {"a new file", [](const Folder& f) { return f.File("new.out"); }, "new.out", mode_t(0666 & ~mask), {"new.out"}},
        {"an existing file of mode 0600",
         [](const Folder& f) {
             Put(f.File("old.out"), "old", 0600);
             return f.File("old.out");
         },
         "old.out", 0600, {"old.out"}},
        {"an existing file of mode 0640 through a link",
         [](const Folder& f) {
             Put(f.File("target.out"), "old", 0640);
             symlink("target.out", f.File("link.out").c_str());
             return f.File("link.out");
         },
         "target.out", 0640, {"link.out", "target.out"}},
        {"a link to a file not made yet",
         [](const Folder& f) {
             mkdir(f.File("sub").c_str(), 0755);
             symlink("sub/later.out", f.File("dangling.out").c_str());
             return f.File("dangling.out");
         },
         "sub/later.out", mode_t(0666 & ~mask), {"dangling.out", "sub"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Folder folder;
        const std::string path = row.prepare(folder);
        const bool link = IsLink(path);
        {
            Velkor::OutputFile out(path);
            EXPECT_FALSE(out.InPlace());
            // The temporary file lies beside the file the rename replaces.
            const std::string tmp = out.WritePath();
            const std::string target = folder.File(row.file);
            EXPECT_EQ(tmp.substr(0, tmp.rfind('/')), target.substr(0, target.rfind('/')));
            Write(out, "new bytes");
            out.Commit();
        }
        EXPECT_EQ(Slurp(folder.File(row.file)), "new bytes");
        EXPECT_EQ(Mode(folder.File(row.file)), row.mode);
        EXPECT_EQ(IsLink(path), link);
        EXPECT_EQ(folder.Names(), row.names);
    }
}

// Without Commit nothing is left and a file that was there stays as it
// was; RemovePartialOutputs removes the temporary files of the outputs
// being written, and only those.
TEST(OutputFile, FailuresAndSignalsLeaveNothing)
{
    Folder folder;
    Put(folder.File("keep.out"), "keep", 0644);
    {
        Velkor::OutputFile out(folder.File("keep.out"));
        Write(out, std::string(3 << 20, 'x'));
        EXPECT_EQ(folder.Names().size(), 2u);
    }
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"keep.out"});
    EXPECT_EQ(Slurp(folder.File("keep.out")), "keep");

    Velkor::WriteWholeFile(folder.File("done.out"), reinterpret_cast<const uint8_t*>("done"), 4);
    {
        Velkor::OutputFile a(folder.File("a.out")), b(folder.File("keep.out"));
        Write(a, "a");
        EXPECT_EQ(folder.Names().size(), 4u);
        Velkor::RemovePartialOutputs();
        EXPECT_EQ(folder.Names(), (std::vector<std::string>{"done.out", "keep.out"}));
    }
    EXPECT_EQ(Slurp(folder.File("done.out")), "done");
    EXPECT_EQ(Slurp(folder.File("keep.out")), "keep");
    // Committed and destroyed outputs are off the list.
    Velkor::RemovePartialOutputs();
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"done.out", "keep.out"}));
}

// Pieces written at their places, out of order, around what Write
// appended; another writer of the temporary file after CloseDescriptor;
// outputs that are not regular files, written in place; a folder refused.
TEST(OutputFile, WritesAtPlacesInPlaceAndRefusesFolders)
{
    Folder folder;
    {
        Velkor::OutputFile out(folder.File("placed.out"));
        Write(out, "head:");
        char tail[] = "tail", middle[] = "mid-";
        iovec second{tail, 4}, first{middle, 4};
        out.WriteAt(&second, 1, 9);
        out.WriteAt(&first, 1, 5);
        out.Commit();
    }
    EXPECT_EQ(Slurp(folder.File("placed.out")), "head:mid-tail");
    {
        Velkor::OutputFile out(folder.File("other.out"));
        out.CloseDescriptor();
        std::ofstream(out.WritePath(), std::ios::binary) << "by another writer";
        out.Commit();
    }
    EXPECT_EQ(Slurp(folder.File("other.out")), "by another writer");
    {
        Velkor::OutputFile out("/dev/null");
        EXPECT_TRUE(out.InPlace());
        Write(out, "nothing");
        char piece[] = "x";
        iovec part{piece, 1};
        EXPECT_THROW(out.WriteAt(&part, 1, 0), Velkor::Exception);
        out.Commit();
    }
    try {
        Velkor::OutputFile out(folder.File(""));
        ADD_FAILURE() << "a folder was opened for writing";
    } catch (const Velkor::Exception& e) {
        EXPECT_EQ(Velkor::GetDescription(e), "Can't write " + folder.File("") + ": it is a directory");
        EXPECT_EQ(Velkor::GetErrorKind(e), Velkor::ErrorKind::Io);
    }
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"other.out", "placed.out"}));
}
