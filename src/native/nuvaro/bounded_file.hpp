// Reading a saved file whole, with a size bound: only a regular file is opened for
// reading (a link to /dev/zero, a FIFO or a directory would be read without end, or
// block), and a file larger than its role allows is refused before a byte is read, so
// a damaged or hostile directory can not make a load take all memory.
//
// POSIX only; header only, no Python. Failures are reported as a `FileFault`, never
// thrown, so the caller words the error.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace nuvaro {

enum class FileFault {
    none,
    cannot_open,       // errno in `error`
    not_regular,       // a device, FIFO, socket or directory
    too_large,         // more bytes than the bound
    read_failed,       // errno in `error`
    changed_while_read // the size read is not the size seen at open
};

// An open regular file: its descriptor (closed with the object) and its size at open.
class RegularFile {
public:
    RegularFile() = default;
    RegularFile(RegularFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), size_(other.size_), fault_(other.fault_), error_(other.error_) {}
    RegularFile& operator=(RegularFile&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
            size_ = other.size_;
            fault_ = other.fault_;
            error_ = other.error_;
        }
        return *this;
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile() { close(); }

    // Opens `path` (links followed) and checks what it leads to on the descriptor itself,
    // so the file checked is the file read. O_NONBLOCK keeps the open of a FIFO from
    // waiting for a writer; it does not change reads of a regular file.
    static RegularFile open(const std::string& path) {
        RegularFile file;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return file.failed(FileFault::cannot_open, errno);
        file.fd_ = fd;
        struct stat info {};
        if (::fstat(fd, &info) != 0) return file.failed(FileFault::cannot_open, errno);
        if (!S_ISREG(info.st_mode)) return file.failed(FileFault::not_regular, 0);
        file.size_ = static_cast<int64_t>(info.st_size);
        return file;
    }

    FileFault fault() const noexcept { return fault_; }
    int error() const noexcept { return error_; }
    int64_t size() const noexcept { return size_; }
    int fd() const noexcept { return fd_; }
    // Hands the descriptor over to a new owner.
    int release() noexcept { return std::exchange(fd_, -1); }

    // The whole file into `out`, refused when it holds more than `limit` bytes. Reads one
    // byte past the size seen at open, so a file that grows while it is read is refused
    // instead of read without end.
    FileFault read_all(int64_t limit, std::string& out) {
        if (fault_ != FileFault::none) return fault_;
        if (size_ > limit) return fault_ = FileFault::too_large;
        out.assign(static_cast<size_t>(size_) + 1, '\0');
        size_t filled = 0;
        while (filled < out.size()) {
            const ssize_t got = ::read(fd_, &out[filled], out.size() - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return fault_ = FileFault::read_failed;
            }
            if (got == 0) break;
            filled += static_cast<size_t>(got);
        }
        if (static_cast<int64_t>(filled) != size_) return fault_ = FileFault::changed_while_read;
        out.resize(filled);
        return FileFault::none;
    }

private:
    RegularFile&& failed(FileFault fault, int error) {
        close();
        fault_ = fault;
        error_ = error;
        return std::move(*this);
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    int64_t size_ = 0;
    FileFault fault_ = FileFault::none;
    int error_ = 0;
};

}  // namespace nuvaro
