// Tests of nuvaro/atomic_directory.hpp: first save and replacement with both
// swaps, entries kept beside the index, abort, symbolic-link targets, the
// refusals, the sweep of killed saves' leftovers (parked old directories
// included), and saves killed at random moments.
#include "nuvaro/atomic_directory.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace fs = std::filesystem;
using nuvaro::DirectorySwap;

static int failures = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::printf("%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

// A fresh directory under $TMPDIR, removed with everything in it at the end.
struct Scratch {
    fs::path root;
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/nuvaro-atomic-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

static std::string read_file(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

static unsigned mode_of(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffu;
}

static ino_t inode_of(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Everything below `dir`, symbolic links unfollowed: relative path -> "dir",
// "link:<text>" or "file:<contents>".
using Tree = std::map<std::string, std::string>;

static Tree tree_of(const fs::path& dir) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string relative = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink()) {
            tree[relative] = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[relative] = "dir";
        } else {
            tree[relative] = "file:" + read_file(entry.path());
        }
    }
    return tree;
}

static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// One whole save: begin, write `files` (relative path -> contents), commit.
static void save(const fs::path& target, const std::map<std::string, std::string>& files,
                 const std::vector<std::string>& owned, DirectorySwap swap = DirectorySwap::exchange_when_supported) {
    const std::string temporary = nuvaro::begin_directory_replacement(target);
    for (const auto& [name, text] : files) write_file(fs::path(temporary) / name, text);
    nuvaro::commit_directory_replacement(target, temporary, owned, swap);
}

// Whether `action` throws E, and for a filesystem error, with errno `error`.
template <class E, class Action>
static bool throws(Action&& action, int error = 0) {
    try {
        action();
    } catch (const E& e) {
        if constexpr (std::is_base_of_v<std::system_error, E>) return error == 0 || e.code().value() == error;
        return true;
    } catch (const std::exception& e) {
        std::printf("  unexpected exception: %s\n", e.what());
        return false;
    }
    return false;
}

// A pid no process has: a child that has exited and been reaped.
static pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

static const char* swap_name(DirectorySwap swap) {
    return swap == DirectorySwap::two_renames ? "two renames" : "exchange";
}

static void test_first_save_makes_parents_and_target() {
    Scratch scratch;
    const fs::path target = scratch.root / "a" / "b" / "idx";
    const std::string temporary = nuvaro::begin_directory_replacement(target);
    const std::string prefix = ".idx.saving-" + std::to_string(::getpid()) + "-";
    CHECK(fs::path(temporary).parent_path() == target.parent_path());
    CHECK(fs::path(temporary).filename().string().rfind(prefix, 0) == 0);
    CHECK(mode_of(temporary) == 0755);  // umask 022, not mkdtemp's 0700
    CHECK(!fs::exists(target));
    write_file(fs::path(temporary) / "config.json", "{}");
    write_file(fs::path(temporary) / "text" / "postings.json", "[]");
    nuvaro::commit_directory_replacement(target, temporary, {"config.json", "text"});
    CHECK((tree_of(target) == Tree{{"config.json", "file:{}"}, {"text", "dir"}, {"text/postings.json", "file:[]"}}));
    CHECK(mode_of(target) == 0755);
    CHECK(names_in(target.parent_path()) == std::set<std::string>{"idx"});

    // A relative target gets a relative temporary beside it.
    const fs::path previous = fs::current_path();
    fs::current_path(scratch.root);
    const std::string relative = nuvaro::begin_directory_replacement("fresh");
    CHECK(relative.rfind(".fresh.saving-", 0) == 0);
    nuvaro::commit_directory_replacement("fresh/", relative, {});
    CHECK(fs::is_directory(scratch.root / "fresh"));
    fs::current_path(previous);
}

static void test_replacing_keeps_foreign_entries_and_drops_stale_owned_ones() {
    for (const DirectorySwap swap : {DirectorySwap::exchange_when_supported, DirectorySwap::two_renames}) {
        std::printf("  swap: %s\n", swap_name(swap));
        Scratch scratch;
        const fs::path target = scratch.root / "idx";
        write_file(target / "config.json", "old");
        write_file(target / "ids.json", "stale");
        write_file(target / "ids.pkl", "legacy");
        write_file(target / "vector" / "stale.npy", "old");
        write_file(target / "notes.txt", "mine");
        write_file(target / "summary.txt", "the user's");
        write_file(target / "keep" / "deep" / "file", "deep");
        fs::create_symlink("../notes.txt", target / "keep" / "link");
        fs::create_symlink("/nonexistent/elsewhere", target / "outside");
        write_file(target / "readonly" / "file", "ro");
        fs::permissions(target / "readonly", fs::perms(0555));
        fs::permissions(target, fs::perms(0750));
        const ino_t notes_inode = inode_of(target / "notes.txt");

        // summary.txt is written but not listed as owned: what the save wrote wins.
        save(target, {{"config.json", "new"}, {"summary.txt", "new"}, {"vector/codes.npy", "new"}},
             {"config.json", "ids.json", "ids.pkl", "vector"}, swap);

        const Tree expected{
            {"config.json", "file:new"},  {"summary.txt", "file:new"},
            {"vector", "dir"},            {"vector/codes.npy", "file:new"},
            {"notes.txt", "file:mine"},   {"keep", "dir"},
            {"keep/deep", "dir"},         {"keep/deep/file", "file:deep"},
            {"keep/link", "link:../notes.txt"}, {"outside", "link:/nonexistent/elsewhere"},
            {"readonly", "dir"},          {"readonly/file", "file:ro"},
        };
        CHECK(tree_of(target) == expected);
        CHECK(inode_of(target / "notes.txt") == notes_inode);  // linked, not copied
        CHECK(mode_of(target) == 0750);
        CHECK(mode_of(target / "readonly") == 0555);
        CHECK(names_in(scratch.root) == std::set<std::string>{"idx"});  // old tree removed
    }
}

static void test_abort_leaves_old_target_untouched() {
    Scratch scratch;
    const fs::path target = scratch.root / "idx";
    save(target, {{"config.json", "old"}, {"text/a", "old"}}, {"config.json", "text"});
    write_file(target / "notes.txt", "mine");
    const Tree before = tree_of(target);

    const std::string temporary = nuvaro::begin_directory_replacement(target);
    write_file(fs::path(temporary) / "config.json", "new");
    write_file(fs::path(temporary) / "text" / "a", "new");
    fs::create_symlink(target / "notes.txt", fs::path(temporary) / "escape");
    nuvaro::abort_directory_replacement(temporary);
    CHECK(tree_of(target) == before);  // the link out of the tree was not followed
    CHECK(names_in(scratch.root) == std::set<std::string>{"idx"});
    nuvaro::abort_directory_replacement(temporary);  // already gone: nothing to do
}

static void test_symlinked_target_replaces_the_directory_it_names() {
    Scratch scratch;
    const fs::path real = scratch.root / "real" / "idx";
    write_file(real / "config.json", "old");
    write_file(real / "notes.txt", "mine");
    fs::create_symlink("real/idx", scratch.root / "link");

    const std::string temporary = nuvaro::begin_directory_replacement(scratch.root / "link");
    CHECK(fs::path(temporary).parent_path() == real.parent_path());
    write_file(fs::path(temporary) / "config.json", "new");
    nuvaro::commit_directory_replacement(scratch.root / "link", temporary, {"config.json"});
    CHECK(fs::is_symlink(scratch.root / "link"));
    CHECK(fs::read_symlink(scratch.root / "link") == "real/idx");
    CHECK((tree_of(real) == Tree{{"config.json", "file:new"}, {"notes.txt", "file:mine"}}));
    CHECK(names_in(real.parent_path()) == std::set<std::string>{"idx"});

    // A link to a directory not made yet: the save makes it, and the link works.
    fs::create_symlink("real/later", scratch.root / "dangling");
    save(scratch.root / "dangling", {{"config.json", "first"}}, {"config.json"});
    CHECK(fs::is_symlink(scratch.root / "dangling"));
    CHECK(read_file(scratch.root / "real" / "later" / "config.json") == "first");
}

static void test_refusals_change_nothing() {
    Scratch scratch;
    const fs::path file = scratch.root / "file";
    write_file(file, "not a directory");
    CHECK(throws<fs::filesystem_error>([&] { nuvaro::begin_directory_replacement(file); }, ENOTDIR));
    CHECK(throws<fs::filesystem_error>([&] { nuvaro::begin_directory_replacement(file / "idx"); }, ENOTDIR));
    for (const char* target : {"", ".", "..", "/", "a/.."}) {
        CHECK(throws<std::invalid_argument>([&] { nuvaro::begin_directory_replacement(target); }));
    }
    CHECK(read_file(file) == "not a directory");
    CHECK(names_in(scratch.root) == std::set<std::string>{"file"});

    const fs::path target = scratch.root / "idx";
    save(target, {{"config.json", "old"}}, {"config.json"});
    const Tree before = tree_of(target);
    const std::string temporary = nuvaro::begin_directory_replacement(target);
    write_file(fs::path(temporary) / "config.json", "new");
    const std::string other_temporary = nuvaro::begin_directory_replacement(scratch.root / "other");
    for (const std::string owned : {"a/b", "..", ".", ""}) {
        CHECK(throws<std::invalid_argument>(
            [&] { nuvaro::commit_directory_replacement(target, temporary, {"config.json", owned}); }));
    }
    CHECK(throws<std::invalid_argument>(
        [&] { nuvaro::commit_directory_replacement(target, other_temporary, {"config.json"}); }));
    CHECK(throws<std::invalid_argument>(
        [&] { nuvaro::commit_directory_replacement(target, scratch.root / "file", {"config.json"}); }));
    CHECK(throws<std::invalid_argument>([&] { nuvaro::abort_directory_replacement(target); }));
    CHECK(throws<std::invalid_argument>([&] { nuvaro::abort_directory_replacement(scratch.root / ".idx.saving-x"); }));
    CHECK(tree_of(target) == before);
    CHECK(read_file(fs::path(temporary) / "config.json") == "new");

    // The target turned into a file between begin and commit.
    fs::rename(target, scratch.root / "moved");
    write_file(target, "now a file");
    CHECK(throws<fs::filesystem_error>(
        [&] { nuvaro::commit_directory_replacement(target, temporary, {"config.json"}); }, ENOTDIR));
    CHECK(read_file(target) == "now a file");
    CHECK(fs::is_directory(temporary));
    nuvaro::abort_directory_replacement(temporary);
    nuvaro::abort_directory_replacement(other_temporary);
    CHECK((names_in(scratch.root) == std::set<std::string>{"file", "idx", "moved"}));
}

// A live process that is not this one, for as long as the object lives.
struct LiveChild {
    pid_t pid = ::fork();
    LiveChild() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~LiveChild() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

static void test_a_killed_save_is_cleared_by_the_next_save_in_its_parent() {
    Scratch scratch;
    save(scratch.root / "step-1", {{"config.json", "one"}}, {"config.json"});
    // A save of step-2 killed while writing; no one saves step-2 again.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string temporary = nuvaro::begin_directory_replacement(scratch.root / "step-2");
        write_file(fs::path(temporary) / "config.json", "half written");
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);  // reaped: a zombie still counts as alive
    const std::string leftover = ".step-2.saving-" + std::to_string(child) + "-";
    const std::set<std::string> before = names_in(scratch.root);
    CHECK(before.size() == 2 && before.begin()->rfind(leftover, 0) == 0);

    save(scratch.root / "step-3", {{"config.json", "three"}}, {"config.json"});
    CHECK((names_in(scratch.root) == std::set<std::string>{"step-1", "step-3"}));
    CHECK(read_file(scratch.root / "step-1" / "config.json") == "one");
}

static void test_the_sweep_touches_only_leftovers_of_dead_processes() {
    Scratch scratch;
    const fs::path target = scratch.root / "idx";
    save(target, {{"config.json", "current"}}, {"config.json"});
    write_file(scratch.root / "outside" / "file", "the user's");
    const LiveChild live;
    const std::string dead = std::to_string(dead_pid());
    const std::string self = std::to_string(::getpid());
    const std::string suffix = "-AAAAAAAAAAAA";
    const std::vector<std::pair<std::string, bool>> siblings{
        {".idx.saving-" + dead + suffix, false},
        {".other.saving-" + dead + suffix, false},  // another target's, in the same parent
        {".idx.saving-" + std::to_string(live.pid) + suffix, true},  // another process may be writing it
        {".idx.saving-" + self + suffix, true},     // this process may be writing it
        {".idx.saving-" + dead + "-short", true},   // not a name a save makes
        {".idx.saving-" + dead + suffix + ".x", true},
        {".idx.saving-0" + dead + suffix, true},
        {".idx.saving-4294967296" + suffix, true},  // beyond any pid: would wrap to 0
        {".idx.saving-2147483648" + suffix, true},  // would wrap to a process group
        {"idx.saving-" + dead + suffix, true},      // not hidden
    };
    for (const auto& [name, kept] : siblings) write_file(scratch.root / name / "sub" / "file", name);
    // Saves make directories only: a file or a link of such a name is someone else's.
    const std::string file = ".idx.saving-" + dead + "-BBBBBBBBBBBB";
    const std::string link = ".idx.saving-" + dead + "-CCCCCCCCCCCC";
    write_file(scratch.root / file, "a file");
    fs::create_directory_symlink("outside", scratch.root / link);

    const std::string temporary = nuvaro::begin_directory_replacement(target);
    for (const auto& [name, kept] : siblings) {
        if (fs::exists(scratch.root / name) != kept) std::printf("  sibling %s\n", name.c_str());
        CHECK(fs::exists(scratch.root / name) == kept);
    }
    CHECK(read_file(scratch.root / file) == "a file");
    CHECK(fs::is_symlink(scratch.root / link));
    CHECK(read_file(scratch.root / "outside" / "file") == "the user's");
    CHECK(read_file(target / "config.json") == "current");
    nuvaro::abort_directory_replacement(temporary);
}

// The two-rename swap parks the old directory as ".<name>.replaced-<pid>-<suffix>";
// a kill can leave it with or without the new directory renamed in.
static void test_a_parked_old_directory_goes_only_when_the_target_is_whole() {
    Scratch scratch;
    const fs::path target = scratch.root / "idx";
    save(target, {{"config.json", "current"}}, {"config.json"});
    const auto sibling = [](const std::string& target_name, const char* kind, pid_t pid, char fill) {
        return "." + target_name + "." + kind + "-" + std::to_string(pid) + "-" + std::string(12, fill);
    };
    const pid_t renamed_in = dead_pid(), before_first = dead_pid(), between = dead_pid(), writing = dead_pid();
    const struct {
        std::string name;
        bool with_contents, kept;
    } cases[] = {
        // Killed while removing the parked directory: the target is the new one.
        {sibling("idx", "replaced", renamed_in, 'A'), true, false},
        // Killed before the first rename: the parked name is still empty.
        {sibling("idx", "replaced", before_first, 'B'), false, false},
        {sibling("idx", "saving", before_first, 'B'), true, false},
        // Killed between the renames, and the target made anew since: the parked
        // directory may hold what nothing else does (entries the new one lacks).
        {sibling("idx", "replaced", between, 'C'), true, true},
        {sibling("idx", "saving", between, 'C'), true, true},
        // Another target's, killed between the renames: left for its own next save.
        {sibling("gone", "replaced", between, 'D'), true, true},
        {sibling("gone", "saving", between, 'D'), true, true},
        // A temporary of a save killed while writing, beside the above.
        {sibling("idx", "saving", writing, 'E'), true, false},
    };
    for (const auto& c : cases) {
        fs::create_directories(scratch.root / c.name);
        if (c.with_contents) write_file(scratch.root / c.name / "config.json", c.name);
    }
    save(target, {{"config.json", "next"}}, {"config.json"});
    for (const auto& c : cases) {
        if (fs::exists(scratch.root / c.name) != c.kept) std::printf("  sibling %s\n", c.name.c_str());
        CHECK(fs::exists(scratch.root / c.name) == c.kept);
    }
    CHECK(read_file(target / "config.json") == "next");
    CHECK(!fs::exists(scratch.root / "gone"));
}

static void test_a_missing_target_gets_its_parked_directory_back() {
    Scratch scratch;
    const fs::path target = scratch.root / "idx";
    save(target, {{"config.json", "current"}}, {"config.json"});
    write_file(target / "notes.txt", "mine");
    const Tree before = tree_of(target);
    const std::string dead = std::to_string(dead_pid());

    // A two-rename swap killed between its renames left no target and the old
    // directory parked: the next save puts it back before anything else.
    const std::string parked = ".idx.replaced-" + dead + "-GGGGGGGGGGGG";
    const std::string written = ".idx.saving-" + dead + "-HHHHHHHHHHHH";
    fs::rename(target, scratch.root / parked);
    write_file(scratch.root / written / "config.json", "half written");
    {
        // While a live process has a directory of the target parked, its swap is
        // in flight: the target is left to it.
        const LiveChild live;
        const std::string in_flight = ".idx.replaced-" + std::to_string(live.pid) + "-IIIIIIIIIIII";
        fs::create_directories(scratch.root / in_flight);
        nuvaro::abort_directory_replacement(nuvaro::begin_directory_replacement(target));
        CHECK((names_in(scratch.root) == std::set<std::string>{parked, written, in_flight}));
        fs::remove(scratch.root / in_flight);
    }
    const std::string next = nuvaro::begin_directory_replacement(target);
    CHECK(tree_of(target) == before);
    CHECK((names_in(scratch.root) == std::set<std::string>{"idx", fs::path(next).filename().string()}));
    nuvaro::abort_directory_replacement(next);

    // Two parked by two such kills: the one parked last is the newer index.
    fs::rename(target, scratch.root / (".idx.replaced-" + dead + "-JJJJJJJJJJJJ"));
    ::usleep(20000);  // ctimes apart even on coarse clocks
    write_file(scratch.root / "newer" / "config.json", "newer");
    fs::rename(scratch.root / "newer", scratch.root / (".idx.replaced-" + dead + "-KKKKKKKKKKKK"));
    save(target, {}, {});
    CHECK(read_file(target / "config.json") == "newer");
}

static void test_path_is_within() {
    const fs::path cwd = fs::current_path();
    const struct {
        std::string path, directory;
        bool within;
    } cases[] = {
        {"/a/b/c", "/a/b", true},        {"/a/b", "/a/b/", true},        {"/a/b//c/", "/a/./b", true},
        {"/a/bc", "/a/b", false},        {"/a", "/a/b", false},          {"/a/b/../c", "/a/b", false},
        {"/a/b/c/..", "/a/b", true},     {"/", "/", true},               {"/x", "/", true},
        {"x/y", (cwd / "x").string(), true}, {"x/../../y", cwd.string(), false},
    };
    for (const auto& c : cases) {
        if (nuvaro::path_is_within(c.path, c.directory) != c.within) {
            std::printf("  case '%s' in '%s'\n", c.path.c_str(), c.directory.c_str());
        }
        CHECK(nuvaro::path_is_within(c.path, c.directory) == c.within);
    }
}

static void test_copy_where_links_are_refused_keeps_contents_and_mode() {
    // The path taken on filesystems without hard links, driven directly.
    Scratch scratch;
    std::string contents((size_t(3) << 20) + 5, '\0');
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 131 % 251);
    write_file(scratch.root / "from" / "data", contents);
    fs::create_directories(scratch.root / "to");
    fs::permissions(scratch.root / "from" / "data", fs::perms(04640));
    const int from = ::open((scratch.root / "from").c_str(), O_RDONLY | O_DIRECTORY);
    const int to = ::open((scratch.root / "to").c_str(), O_RDONLY | O_DIRECTORY);
    nuvaro::atomic_directory_detail::copy_file_at(from, to, "data", "from/data");
    CHECK(read_file(scratch.root / "to" / "data") == contents);
    CHECK(mode_of(scratch.root / "to" / "data") == 0640);
    CHECK(inode_of(scratch.root / "to" / "data") != inode_of(scratch.root / "from" / "data"));
    CHECK(throws<fs::filesystem_error>(
        [&] { nuvaro::atomic_directory_detail::copy_file_at(from, to, "data", "from/data"); }, EEXIST));
    ::close(from);
    ::close(to);
}

// ---------------------------------------------------------------------------
// Saves killed at random moments

// Generation g writes these files, each holding "generation <g>"; even and
// odd generations differ in one file, so a mix of two shows in the names too.
static std::vector<std::string> generation_files(int64_t g) {
    return {"config.json", "vectors.npy", "text/postings.json", g % 2 == 0 ? "ids.json" : "extra.bin"};
}
static const std::vector<std::string> kOwnedNames{"config.json", "vectors.npy", "ids.json", "extra.bin", "text"};

static std::string generation_text(int64_t g) { return "generation " + std::to_string(g) + "\n" + std::string(4096, '.'); }

[[noreturn]] static void save_generations_forever(const fs::path& target, int64_t first, DirectorySwap swap) {
    try {
        for (int64_t g = first;; ++g) {
            const std::string temporary = nuvaro::begin_directory_replacement(target);
            ::mkdir((temporary + "/text").c_str(), 0777);
            for (const std::string& name : generation_files(g)) {
                const int fd = ::open((temporary + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                const std::string text = generation_text(g);
                if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
                ::close(fd);
            }
            nuvaro::commit_directory_replacement(target, temporary, kOwnedNames, swap);
        }
    } catch (const std::exception& e) {
        std::printf("  save failed in the child: %s\n", e.what());
        std::fflush(stdout);
    }
    ::_exit(2);
}

// The generation the target holds whole, with the entries kept beside it;
// -1 when it holds anything else.
static int64_t generation_held(const fs::path& target) {
    const std::string config = read_file(target / "config.json");
    const int64_t g = std::atoll(config.c_str() + std::min<size_t>(config.size(), 11));
    Tree expected{{"notes.txt", "file:mine"}, {"keep", "dir"}, {"keep/file", "file:kept"}, {"text", "dir"}};
    for (const std::string& name : generation_files(g)) expected[name] = "file:" + generation_text(g);
    if (tree_of(target) == expected) return g;
    std::printf("  target holds a mix:\n");
    for (const auto& [name, value] : tree_of(target)) std::printf("    %s: %.20s\n", name.c_str(), value.c_str());
    return -1;
}

static void test_killed_saves_leave_old_or_new_whole(DirectorySwap swap) {
    std::printf("  swap: %s\n", swap_name(swap));
    Scratch scratch;
    const fs::path target = scratch.root / "idx";
    save(target, {}, {});
    write_file(target / "notes.txt", "mine");
    write_file(target / "keep" / "file", "kept");
    for (const std::string& name : generation_files(0)) write_file(target / name, generation_text(0));

    std::mt19937 rng(20240611u + static_cast<unsigned>(swap));
    std::uniform_int_distribution<int> delay_us(0, 3000);
    int64_t held = 0;
    int kills = 0, advanced = 0, restored = 0;
    for (; kills < 60 && failures == 0; ++kills) {
        std::fflush(stdout);  // else the child's buffer repeats it
        const pid_t child = ::fork();
        if (child == 0) save_generations_forever(target, held + 1, swap);
        // Every sixth child gets long enough to finish saves even on a loaded machine,
        // so the check that kills after progress happened does not hang on timing.
        ::usleep(static_cast<useconds_t>(kills % 6 == 5 ? 100000 : delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (!fs::exists(target)) {
            // Only the two-rename swap has a moment with no target; the next
            // save's begin puts the old directory back.
            CHECK(swap == DirectorySwap::two_renames);
            nuvaro::abort_directory_replacement(nuvaro::begin_directory_replacement(target));
            ++restored;
        }
        const int64_t g = generation_held(target);
        CHECK(g >= held);
        advanced += g > held;
        held = g;
    }
    std::printf("  %d kills, %d after progress, %d restored, generation %lld\n", kills, advanced, restored,
                static_cast<long long>(held));
    CHECK(advanced > 0);
    // A save that runs to the end sweeps whatever the killed ones left.
    save(target, {{"config.json", generation_text(held + 1)}}, kOwnedNames, swap);
    CHECK(names_in(scratch.root) == std::set<std::string>{"idx"});
}

int main() {
    ::umask(022);
    const auto start = std::chrono::steady_clock::now();
    test_first_save_makes_parents_and_target();
    test_replacing_keeps_foreign_entries_and_drops_stale_owned_ones();
    test_abort_leaves_old_target_untouched();
    test_symlinked_target_replaces_the_directory_it_names();
    test_refusals_change_nothing();
    test_a_killed_save_is_cleared_by_the_next_save_in_its_parent();
    test_the_sweep_touches_only_leftovers_of_dead_processes();
    test_a_parked_old_directory_goes_only_when_the_target_is_whole();
    test_a_missing_target_gets_its_parked_directory_back();
    test_path_is_within();
    test_copy_where_links_are_refused_keeps_contents_and_mode();
    test_killed_saves_leave_old_or_new_whole(DirectorySwap::exchange_when_supported);
    test_killed_saves_leave_old_or_new_whole(DirectorySwap::two_renames);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("atomic_directory: %d failure(s) in %.2f s\n", failures, seconds);
    return failures == 0 ? 0 : 1;
}
