// Tests of nuvaro/bounded_file.hpp: a regular file (directly or through a link) is read
// whole up to its bound; a device, a FIFO (without waiting for a writer) and a directory
// are refused unread; a file over the bound, sparse or not, is refused before a byte is
// read; a missing file reports its errno.
#include "nuvaro/bounded_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "check.hpp"

using nuvaro::FileFault;
using nuvaro::RegularFile;

int main() {
    char pattern[] = "/tmp/bounded-file-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string plain = dir + "/plain.json", link = dir + "/link.json", fifo = dir + "/fifo",
                      sparse = dir + "/sparse", zero = dir + "/zero";
    std::ofstream(plain) << "{\"k\": 1}";

    {
        std::string text;
        RegularFile file = RegularFile::open(plain);
        CHECK(file.fault() == FileFault::none && file.size() == 8);
        CHECK(file.read_all(8, text) == FileFault::none && text == "{\"k\": 1}");
    }
    {
        std::string text;
        RegularFile file = RegularFile::open(plain);
        CHECK(file.read_all(7, text) == FileFault::too_large && text.empty());
    }
    CHECK(::symlink(plain.c_str(), link.c_str()) == 0);
    {
        std::string text;
        RegularFile file = RegularFile::open(link);
        CHECK(file.read_all(100, text) == FileFault::none && text.size() == 8);
    }
    {
        std::string text;
        RegularFile file = RegularFile::open(dir + "/missing");
        CHECK(file.fault() == FileFault::cannot_open && file.error() == ENOENT && file.fd() < 0);
        CHECK(file.read_all(100, text) == FileFault::cannot_open);
    }

    // Nothing of these is read: the open itself tells what they are.
    CHECK(::symlink("/dev/zero", zero.c_str()) == 0);
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    for (const std::string& path : {zero, fifo, dir}) {
        RegularFile file = RegularFile::open(path);
        CHECK_MSG(file.fault() == FileFault::not_regular && file.fd() < 0, "%s", path.c_str());
    }

    // A terabyte that takes no disk: refused on its size, not after reading it.
    std::ofstream(sparse).close();
    CHECK(::truncate(sparse.c_str(), int64_t(1) << 40) == 0);
    {
        std::string text;
        RegularFile file = RegularFile::open(sparse);
        CHECK(file.fault() == FileFault::none && file.size() == (int64_t(1) << 40));
        CHECK(file.read_all(int64_t(4) << 20, text) == FileFault::too_large && text.empty());
    }

    // The descriptor moves with the object and is closed once.
    {
        RegularFile first = RegularFile::open(plain);
        const int fd = first.fd();
        RegularFile second = std::move(first);
        CHECK(first.fd() < 0 && second.fd() == fd);
        const int released = second.release();
        CHECK(released == fd && second.fd() < 0);
        CHECK(::close(released) == 0);
    }

    for (const std::string& path : {plain, link, fifo, sparse, zero}) ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return nuvaro_test::summary("test_bounded_file");
}
