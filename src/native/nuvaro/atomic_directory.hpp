// Crash-safe replacement of an index directory: the new contents are written
// into a hidden sibling directory and swapped into place with one rename, so a
// process killed at any moment leaves at the target either the old directory
// or the new one, never a mix of their files.
//
//   temporary = begin_directory_replacement(target)
//   ... write every file of the index into temporary ...
//   commit_directory_replacement(target, temporary, owned_names)
//   (on any failure: abort_directory_replacement(temporary))
//
// Entries of the old target that the index does not own are carried into the
// temporary directory as hard links before the swap, so files kept beside the
// index survive and the old directory is never modified before the swap.
//
// Linux/POSIX only; header only, no Python. Errors are thrown as
// std::filesystem::filesystem_error (code() holds the errno value, path1() the
// path involved) or, for calls that could never succeed, std::invalid_argument.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace nuvaro {

enum class DirectorySwap {
    // renameat2(RENAME_EXCHANGE), or the two renames where the filesystem or
    // kernel lacks it.
    exchange_when_supported,
    // Always the two renames: target -> backup, temporary -> target.
    two_renames,
};

namespace atomic_directory_detail {

constexpr size_t kSuffixLength = 12;

[[noreturn]] inline void throw_errno(const std::string& what, const std::string& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] inline void throw_errno(const std::string& what, const std::string& path1, const std::string& path2,
                                     int error) {
    throw std::filesystem::filesystem_error(what, path1, path2, std::error_code(error, std::generic_category()));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Joins without doubling the separator; an empty parent means the current
// directory and yields the bare name, as the caller spelled it.
inline std::string join(const std::string& parent, const std::string& name) {
    if (parent.empty()) return name;
    if (parent.back() == '/') return parent + name;
    return parent + "/" + name;
}

// Splits `path` into (parent, last component) after dropping trailing
// slashes. The parent is "" for a bare name and "/" for a name at the root.
inline std::pair<std::string, std::string> split_last(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent.empty()) parent = "/";
    return {parent, path.substr(slash + 1)};
}

inline const char* as_directory(const std::string& parent) { return parent.empty() ? "." : parent.c_str(); }

inline bool is_plain_entry_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

inline FileDescriptor open_directory(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno("cannot open directory", path, errno);
    return FileDescriptor(fd);
}

inline FileDescriptor open_directory_at(int parent_fd, const std::string& name, const std::string& path) {
    int fd;
    do fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno("cannot open directory", path, errno);
    return FileDescriptor(fd);
}

// Entry names of an open directory, "." and ".." left out. Read in full
// before the caller acts on them: entries added or removed during a readdir
// may or may not be returned.
inline std::vector<std::string> list_entries(int dir_fd, const std::string& path) {
    // fdopendir takes ownership of its descriptor; a duplicate keeps dir_fd usable.
    const int duplicate = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) throw_errno("cannot list directory", path, errno);
    DIR* raw = ::fdopendir(duplicate);
    if (raw == nullptr) {
        const int error = errno;
        ::close(duplicate);
        throw_errno("cannot list directory", path, error);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> stream(raw, &::closedir);
    // The duplicate shares the file offset with dir_fd, which an earlier
    // listing may have moved to the end.
    ::rewinddir(raw);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(raw);
        if (entry == nullptr) {
            if (errno != 0) throw_errno("cannot list directory", path, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

inline std::string random_suffix() {
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, 61);
    std::string suffix(kSuffixLength, '0');
    for (char& c : suffix) c = kAlphabet[pick(device)];
    return suffix;
}

// Hidden sibling names are ".<target name>.<kind>-<pid>-<suffix>"; kind is
// "saving" for a directory being written and "replaced" for the old
// directory parked by the two-rename swap.
inline std::string sibling_prefix(const std::string& target_name, const char* kind) {
    return "." + target_name + "." + kind + "-";
}

// The pid in `entry` when it is a sibling name of that kind for target_name,
// else -1. The pid must be spelled as a save spells it (decimal, no leading
// zero, within pid_t) and the suffix exactly as random_suffix makes it, so a
// sibling of another target whose name merely starts the same way never
// matches, and no name can point the liveness check at another pid.
inline int64_t sibling_pid(const std::string& entry, const std::string& target_name, const char* kind) {
    const std::string prefix = sibling_prefix(target_name, kind);
    if (entry.compare(0, prefix.size(), prefix) != 0) return -1;
    size_t i = prefix.size();
    int64_t pid = 0;
    const size_t digits_begin = i;
    while (i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && i - digits_begin < 10) {
        pid = pid * 10 + (entry[i] - '0');
        ++i;
    }
    if (i == digits_begin || i >= entry.size() || entry[i] != '-') return -1;
    if (entry[digits_begin] == '0' || pid > std::numeric_limits<pid_t>::max()) return -1;
    ++i;
    if (entry.size() - i != kSuffixLength) return -1;
    for (; i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return -1;
    }
    return pid;
}

// A sibling name read back without knowing its target.
struct SiblingName {
    std::string target_name;
    int64_t pid = -1;  // -1: not a sibling name of that kind
};

// Reads `entry` as ".<target name>.<kind>-<pid>-<suffix>" for any target. The
// last ".<kind>-" is the only one that can be followed by a pid and a suffix,
// which hold no dot.
inline SiblingName parse_sibling(const std::string& entry, const char* kind) {
    const size_t marker = entry.rfind("." + std::string(kind) + "-");
    if (entry.empty() || entry[0] != '.' || marker == std::string::npos || marker < 2) return {};
    SiblingName sibling{entry.substr(1, marker - 1)};
    sibling.pid = sibling_pid(entry, sibling.target_name, kind);
    return sibling;
}

inline bool process_is_gone(int64_t pid) {
    if (pid <= 0 || pid == static_cast<int64_t>(::getpid())) return false;
    // EPERM means the process exists but belongs to someone else.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Makes a new, empty directory named by `prefix` plus "<pid>-<suffix>" in
// `parent` and returns its path; mkdir's refusal of an existing name is what
// makes the name unique.
inline std::string make_unique_sibling(const std::string& parent, const std::string& prefix, mode_t mode) {
    const std::string stem = prefix + std::to_string(::getpid()) + "-";
    int error = EEXIST;
    std::string path;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        path = join(parent, stem + random_suffix());
        error = ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
    }
    if (error != 0) throw_errno("cannot create directory", path, error);
    return path;
}

// mkdir -p with umask-respecting 0777 for each directory made.
inline void create_directories(const std::string& path) {
    if (path.empty()) return;
    size_t end = 0;
    while (end != std::string::npos) {
        end = path.find('/', end + 1);
        const std::string prefix = path.substr(0, end);
        if (prefix.empty() || prefix == "/") continue;
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        const int error = errno;
        // An existing directory may answer EROFS or EACCES rather than EEXIST.
        struct stat st;
        if (::stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            throw_errno("cannot create directory", prefix, ENOTDIR);
        }
        throw_errno("cannot create directory", prefix, error);
    }
}

// Removes the entry `name` of parent_fd and, for a directory, everything
// below it. Symbolic links are removed, never followed: every step is relative
// to a descriptor opened with O_NOFOLLOW.
inline void remove_entry_at(int parent_fd, const std::string& name, const std::string& path) {
    struct stat st;
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw_errno("cannot remove", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) throw_errno("cannot remove", path, errno);
        return;
    }
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // A directory without read or search permission for its owner (a
        // carried read-only sub-directory, say) is still ours to delete.
        ::fchmodat(parent_fd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
        fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) throw_errno("cannot open directory", path, errno);
    const FileDescriptor directory(fd);
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(directory.get(), (st.st_mode & 07777) | S_IRWXU);
    for (const std::string& entry : list_entries(directory.get(), path)) {
        remove_entry_at(directory.get(), entry, join(path, entry));
    }
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw_errno("cannot remove directory", path, errno);
    }
}

inline void remove_tree(const std::string& path) {
    const auto [parent, name] = split_last(path);
    const FileDescriptor parent_fd(::open(as_directory(parent), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) {
        if (errno == ENOENT) return;
        throw_errno("cannot open directory", as_directory(parent), errno);
    }
    remove_entry_at(parent_fd.get(), name, path);
}

// The old directory is already replaced when this runs, so the save has
// succeeded; a leftover is swept by a later save once this process is gone.
inline void remove_tree_quietly(const std::string& path) noexcept {
    try {
        remove_tree(path);
    } catch (...) {
    }
}

// Copies a regular file where a hard link cannot be made, keeping its
// permission bits as the link would have.
inline void copy_file_at(int source_dir, int destination_dir, const std::string& name, const std::string& path) {
    int in_fd;
    do in_fd = ::openat(source_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    while (in_fd < 0 && errno == EINTR);
    if (in_fd < 0) throw_errno("cannot open", path, errno);
    const FileDescriptor in(in_fd);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) throw_errno("cannot stat", path, errno);
    int out_fd;
    do out_fd = ::openat(destination_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (out_fd < 0 && errno == EINTR);
    if (out_fd < 0) throw_errno("cannot create copy of", path, errno);
    const FileDescriptor out(out_fd);
    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read", path, errno);
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot write copy of", path, errno);
            }
            done += put;
        }
    }
    // Set-id bits stay behind: the copy belongs to whoever runs the save.
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) throw_errno("cannot set mode of copy of", path, errno);
}

// The text of a symbolic link whose lstat is `st`.
inline std::string read_link_at(int dir_fd, const std::string& name, const struct stat& st, const std::string& path) {
    std::vector<char> text(static_cast<size_t>(st.st_size) + 1);
    for (;;) {
        const ssize_t length = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
        if (length < 0) throw_errno("cannot read symbolic link", path, errno);
        if (static_cast<size_t>(length) < text.size()) return std::string(text.data(), static_cast<size_t>(length));
        text.resize(text.size() * 2);  // the link was replaced by a longer one since the lstat
    }
}

// Recreates the entry `name` of source_dir inside destination_dir without
// touching the source: directories are made anew, files hard-linked (copied
// where the filesystem refuses links), symbolic links recreated unfollowed.
inline void carry_entry(int source_dir, int destination_dir, const std::string& name, const std::string& path) {
    struct stat st;
    if (::fstatat(source_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno("cannot stat", path, errno);
    if (S_ISDIR(st.st_mode)) {
        // Owner-writable until filled; the source's mode is set last so a
        // read-only source directory can still be filled.
        if (::mkdirat(destination_dir, name.c_str(), 0700) != 0) throw_errno("cannot create directory for", path, errno);
        const FileDescriptor from = open_directory_at(source_dir, name, path);
        const FileDescriptor to = open_directory_at(destination_dir, name, path);
        for (const std::string& entry : list_entries(from.get(), path)) {
            carry_entry(from.get(), to.get(), entry, join(path, entry));
        }
        if (::fchmod(to.get(), st.st_mode & 07777) != 0) throw_errno("cannot set mode of copy of", path, errno);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        const std::string text = read_link_at(source_dir, name, st, path);
        if (::symlinkat(text.c_str(), destination_dir, name.c_str()) != 0) {
            throw_errno("cannot recreate symbolic link", path, errno);
        }
        return;
    }
    if (::linkat(source_dir, name.c_str(), destination_dir, name.c_str(), 0) == 0) return;
    const int error = errno;
    // EXDEV, or filesystems without hard links (EPERM, ENOTSUP), or a file
    // already at its link limit (EMLINK).
    const bool link_refused = error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP;
    if (!link_refused || !S_ISREG(st.st_mode)) throw_errno("cannot link", path, error);
    copy_file_at(source_dir, destination_dir, name, path);
}

// Where a save of `target` really goes. A symbolic link is followed to the
// directory it names (made when missing), so the link keeps working after
// the swap; replacing the link itself would cut it off from the directory it
// pointed at.
struct ResolvedTarget {
    std::string path;
    std::string parent;  // "" for the current directory
    std::string name;
    bool exists = false;
    mode_t mode = 0;  // permission bits, when it exists
};

inline ResolvedTarget resolve_target(const std::string& target) {
    if (target.empty()) throw std::invalid_argument("the target directory path is empty");
    std::string path = target;
    for (int links_followed = 0;; ++links_followed) {
        auto [parent, name] = split_last(path);
        if (name.empty() || name == "." || name == "..") {
            throw std::invalid_argument("cannot replace '" + path + "': it names no entry of a parent directory");
        }
        ResolvedTarget resolved{join(parent, name), parent, name};
        struct stat st;
        if (::lstat(resolved.path.c_str(), &st) != 0) {
            if (errno == ENOENT) return resolved;
            throw_errno("cannot stat", resolved.path, errno);
        }
        if (S_ISDIR(st.st_mode)) {
            resolved.exists = true;
            resolved.mode = st.st_mode & 07777;
            return resolved;
        }
        if (!S_ISLNK(st.st_mode)) throw_errno("cannot replace", resolved.path, ENOTDIR);
        if (links_followed == 40) throw_errno("cannot resolve", target, ELOOP);
        const std::string destination = read_link_at(AT_FDCWD, resolved.path, st, resolved.path);
        // A relative link is read from the directory that holds it.
        path = destination.empty() || destination[0] == '/' ? destination : join(parent, destination);
        if (path.empty()) throw_errno("cannot resolve", resolved.path, ENOENT);
    }
}

// Renames `from` to `to` within one directory unless `to` exists. Where the
// kernel or filesystem lacks RENAME_NOREPLACE, the plain rename: the caller
// has just seen `to` missing, and a directory renamed onto an existing entry
// can at worst replace an empty directory.
inline int rename_without_replacing_at(int dir_fd, const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
    return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str());
}

inline bool is_directory_at(int dir_fd, const std::string& name) {
    struct stat st;
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// False when it cannot be read: a directory of unknown contents is not empty.
inline bool is_empty_directory_at(int dir_fd, const std::string& name) noexcept {
    try {
        const FileDescriptor directory = open_directory_at(dir_fd, name, name);
        return list_entries(directory.get(), name).empty();
    } catch (...) {
        return false;
    }
}

// Clears what killed saves left in the target's parent directory, whatever
// target they were saving (a save killed while writing one checkpoint is
// cleared by the save of the next). Only real directories named exactly as a
// save names its siblings are touched, and only those whose process is gone:
// a live process, this one included, may still be writing its own.
//
// An old directory parked by the two-rename swap (".replaced-") may be the
// only copy of a saved index, so it goes only when the target is certainly
// whole without it:
// - the target being saved is missing: the kill fell between the two renames,
//   and the most recently parked directory goes back in place (unless a live
//   process has one parked too: its swap is in flight);
// - it is empty (the kill came before the first rename), or its target is a
//   directory and the same process left no temporary directory for it: that
//   process got as far as renaming its new directory in.
// Otherwise it stays, and so do that process's temporaries, which are what
// shows it is still needed. Best effort: housekeeping never fails a save.
inline void sweep_stale_siblings(const ResolvedTarget& target) noexcept {
    struct Leftover {
        std::string entry;
        SiblingName name;
        struct timespec parked;  // the last rename sets the ctime
    };
    const auto same_save = [](const SiblingName& a, const SiblingName& b) {
        return a.pid == b.pid && a.target_name == b.target_name;
    };
    try {
        const std::string parent_path = as_directory(target.parent);
        const FileDescriptor parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) return;
        std::vector<Leftover> temporaries, backups;
        bool parked_by_live_process = false;
        for (const std::string& entry : list_entries(parent.get(), parent_path)) {
            SiblingName name = parse_sibling(entry, "saving");
            const bool backup = name.pid < 0;
            if (backup) name = parse_sibling(entry, "replaced");
            if (name.pid < 0) continue;
            if (!process_is_gone(name.pid)) {
                parked_by_live_process |= backup && name.target_name == target.name;
                continue;
            }
            struct stat st;
            // Saves make directories only: an entry of another kind is not theirs.
            if (::fstatat(parent.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            (backup ? backups : temporaries).push_back({entry, std::move(name), st.st_ctim});
        }

        struct stat st;
        const bool target_missing =
            ::fstatat(parent.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        if (target_missing && !parked_by_live_process) {
            auto newest = backups.end();
            for (auto it = backups.begin(); it != backups.end(); ++it) {
                if (it->name.target_name != target.name) continue;
                if (newest == backups.end() || it->parked.tv_sec > newest->parked.tv_sec ||
                    (it->parked.tv_sec == newest->parked.tv_sec && it->parked.tv_nsec > newest->parked.tv_nsec)) {
                    newest = it;
                }
            }
            if (newest != backups.end() &&
                rename_without_replacing_at(parent.get(), newest->entry, target.name) == 0) {
                backups.erase(newest);
            }
        }

        const auto remove_quietly = [&](const std::string& entry) {
            try {
                remove_entry_at(parent.get(), entry, join(target.parent, entry));
            } catch (...) {
            }
        };
        // Parked directories are judged and removed before the temporaries
        // their judgement reads, so a sweep killed part-way cannot mislead the next.
        std::vector<SiblingName> kept_backups;
        for (const Leftover& backup : backups) {
            bool temporary_left = false;
            for (const Leftover& temporary : temporaries) temporary_left |= same_save(temporary.name, backup.name);
            const bool redundant = is_empty_directory_at(parent.get(), backup.entry) ||
                                   (!temporary_left && is_directory_at(parent.get(), backup.name.target_name));
            if (redundant) {
                remove_quietly(backup.entry);
            } else {
                kept_backups.push_back(backup.name);
            }
        }
        for (const Leftover& temporary : temporaries) {
            bool needed = false;
            for (const SiblingName& kept : kept_backups) needed |= same_save(kept, temporary.name);
            if (!needed) remove_quietly(temporary.entry);
        }
    } catch (...) {
    }
}

inline int rename_exchange(const std::string& a, const std::string& b) {
#ifdef SYS_renameat2
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Absolute path with "." and ".." folded and repeated slashes dropped, as a
// list of components; symbolic links are not consulted.
inline std::vector<std::string> lexical_components(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        std::vector<char> cwd(4096);
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE) throw_errno("cannot read the current directory", path, errno);
            cwd.resize(cwd.size() * 2);
        }
        absolute = join(cwd.data(), absolute);
    }
    std::vector<std::string> components;
    size_t begin = 0;
    while (begin <= absolute.size()) {
        size_t end = absolute.find('/', begin);
        if (end == std::string::npos) end = absolute.size();
        const std::string part = absolute.substr(begin, end - begin);
        if (part == "..") {
            if (!components.empty()) components.pop_back();
        } else if (!part.empty() && part != ".") {
            components.push_back(part);
        }
        begin = end + 1;
    }
    return components;
}

}  // namespace atomic_directory_detail

// Starts replacing the directory `target`: makes its parent directories when
// missing (mkdir -p) and an empty hidden sibling ".<name>.saving-<pid>-<suffix>"
// with umask-respecting 0777, whose path is returned for the index to write
// into. A target that is a symbolic link is followed, and the directory it
// names is the one replaced. Leftovers of saves killed earlier in the same
// parent directory are cleared first (sweep_stale_siblings). Throws before changing anything when the target
// exists and is neither a directory nor a symbolic link to one.
inline std::string begin_directory_replacement(const std::string& target) {
    namespace d = atomic_directory_detail;
    const d::ResolvedTarget resolved = d::resolve_target(target);
    if (!resolved.exists) d::create_directories(resolved.parent);
    d::sweep_stale_siblings(resolved);
    return d::make_unique_sibling(resolved.parent, d::sibling_prefix(resolved.name, "saving"), 0777);
}

// Puts the fully written `temporary` (from begin_directory_replacement(target))
// in place of `target`.
//
// Every entry of the old target whose name is neither in owned_names nor
// already present in temporary is carried over first (sub-directories
// recursively, files as hard links or copies, symbolic links recreated), so
// only the index's own entries change: owned names the new save did not
// write disappear, and what the save wrote wins over an old entry of the same
// name. The temporary directory then takes the old target's permission bits
// and is swapped in with one atomic rename; the old tree is removed after.
//
// A throw before the swap leaves the old target untouched and the temporary
// directory in place for abort_directory_replacement. After the swap nothing
// throws: failing to remove the old tree leaves a hidden leftover that a
// later save sweeps once this process has exited.
//
// With DirectorySwap::two_renames, or where RENAME_EXCHANGE is unsupported,
// the old target is renamed to ".<name>.replaced-<pid>-<suffix>" and the
// temporary to the target; a kill between those two renames leaves no
// target, and the next begin_directory_replacement puts the old one back.
inline void commit_directory_replacement(const std::string& target, const std::string& temporary,
                                         const std::vector<std::string>& owned_names,
                                         DirectorySwap swap = DirectorySwap::exchange_when_supported) {
    namespace d = atomic_directory_detail;
    for (const std::string& name : owned_names) {
        if (!d::is_plain_entry_name(name)) {
            throw std::invalid_argument("owned name '" + name + "' is not a single directory entry name");
        }
    }
    const std::set<std::string> owned(owned_names.begin(), owned_names.end());
    const d::ResolvedTarget resolved = d::resolve_target(target);
    const auto [temporary_parent, temporary_name] = d::split_last(temporary);
    if (d::sibling_pid(temporary_name, resolved.name, "saving") < 0) {
        throw std::invalid_argument("'" + temporary + "' is not a temporary directory made for '" + resolved.path + "'");
    }
    struct stat temporary_parent_st, target_parent_st, temporary_st;
    if (::stat(d::as_directory(temporary_parent), &temporary_parent_st) != 0) {
        d::throw_errno("cannot stat", d::as_directory(temporary_parent), errno);
    }
    if (::stat(d::as_directory(resolved.parent), &target_parent_st) != 0) {
        d::throw_errno("cannot stat", d::as_directory(resolved.parent), errno);
    }
    // Only a rename within one directory is atomic and cannot cross filesystems.
    if (temporary_parent_st.st_dev != target_parent_st.st_dev || temporary_parent_st.st_ino != target_parent_st.st_ino) {
        throw std::invalid_argument("'" + temporary + "' does not lie beside '" + resolved.path + "'");
    }
    if (::lstat(temporary.c_str(), &temporary_st) != 0) d::throw_errno("cannot stat", temporary, errno);
    if (!S_ISDIR(temporary_st.st_mode)) d::throw_errno("cannot commit", temporary, ENOTDIR);

    if (!resolved.exists) {
        if (::rename(temporary.c_str(), resolved.path.c_str()) != 0) {
            d::throw_errno("cannot rename", temporary, resolved.path, errno);
        }
        return;
    }

    {
        const d::FileDescriptor from = d::open_directory(resolved.path);
        const d::FileDescriptor to = d::open_directory(temporary);
        for (const std::string& entry : d::list_entries(from.get(), resolved.path)) {
            if (owned.count(entry) != 0) continue;
            struct stat st;
            if (::fstatat(to.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
            if (errno != ENOENT) d::throw_errno("cannot stat", d::join(temporary, entry), errno);
            d::carry_entry(from.get(), to.get(), entry, d::join(resolved.path, entry));
        }
        if (::fchmod(to.get(), resolved.mode) != 0) d::throw_errno("cannot set mode of", temporary, errno);
    }

    if (swap == DirectorySwap::exchange_when_supported) {
        if (d::rename_exchange(temporary, resolved.path) == 0) {
            d::remove_tree_quietly(temporary);  // now the old tree
            return;
        }
        const int error = errno;
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
            d::throw_errno("cannot exchange", temporary, resolved.path, error);
        }
    }
    // Renaming a directory onto an empty one replaces it, so the reserved
    // name is taken over without a window in which another save could claim it.
    const std::string backup =
        d::make_unique_sibling(resolved.parent, d::sibling_prefix(resolved.name, "replaced"), 0700);
    if (::rename(resolved.path.c_str(), backup.c_str()) != 0) {
        const int error = errno;
        ::rmdir(backup.c_str());
        d::throw_errno("cannot rename", resolved.path, backup, error);
    }
    if (::rename(temporary.c_str(), resolved.path.c_str()) != 0) {
        const int error = errno;
        ::rename(backup.c_str(), resolved.path.c_str());
        d::throw_errno("cannot rename", temporary, resolved.path, error);
    }
    d::remove_tree_quietly(backup);
}

// Removes a temporary directory made by begin_directory_replacement and all
// it holds, never following symbolic links. A temporary already gone is not
// an error. Refuses any path that is not named like such a directory, so a
// wrong argument cannot delete a user's tree.
inline void abort_directory_replacement(const std::string& temporary) {
    namespace d = atomic_directory_detail;
    if (d::parse_sibling(d::split_last(temporary).second, "saving").pid < 0) {
        throw std::invalid_argument("'" + temporary + "' is not a temporary directory of a save");
    }
    d::remove_tree(temporary);
}

// Whether `path` is `directory` or lies below it, comparing the paths
// lexically after making them absolute and folding ".", ".." and repeated
// slashes. Symbolic links are not followed, so both should be spelled the
// way the caller made them (a child save's target joined onto the temporary
// path returned by begin_directory_replacement).
inline bool path_is_within(const std::string& path, const std::string& directory) {
    namespace d = atomic_directory_detail;
    const std::vector<std::string> inner = d::lexical_components(path);
    const std::vector<std::string> outer = d::lexical_components(directory);
    if (outer.size() > inner.size()) return false;
    for (size_t i = 0; i < outer.size(); ++i) {
        if (outer[i] != inner[i]) return false;
    }
    return true;
}

// Whether `path` lies inside a temporary directory that a save of this process is
// writing: a save nested in another (an index saving its parts into its own
// directory) then writes in place, and the outer save swaps everything in at once.
// Decided from the path alone, so it holds across extension modules.
inline bool inside_save_in_progress(const std::string& path) {
    namespace d = atomic_directory_detail;
    const int64_t self = static_cast<int64_t>(::getpid());
    for (const std::string& name : d::lexical_components(path)) {
        if (d::parse_sibling(name, "saving").pid == self) return true;
    }
    return false;
}

}  // namespace nuvaro
