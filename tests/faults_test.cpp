// The user's files under failure: a full disk during a save and an export,
// kills at any point followed by the next run, two windows at once, "%" and
// bytes that are not UTF-8 in every name and folder, a file swapped for a
// pipe, another user's file, web pages' side files. Each leaves the user's
// files byte for byte and nothing of the program's behind.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "platform/WorkFolder.h"
#include "platform/UserFiles.h"
#include "platform/Leftovers.h"
#include "core/Stream.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

using test::Pixvane;
using test::Result;

// Names of the entries of a folder.
std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    return names;
}

// Entries of a folder that the program names as its own temporary ones.
std::set<std::string> Leftovers(const fs::path& folder) {
    std::set<std::string> found;
    for (const std::string& name : Entries(folder))
        if (name.rfind("pixvane-", 0) == 0 || name.rfind(".pixvane-", 0) == 0) found.insert(name);
    return found;
}

// Starts the program without waiting for it, standard output on `out`
// (a descriptor), these signals ignored as nohup or a shell would leave them.
pid_t StartWith(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env, int out,
                std::initializer_list<int> ignored) {
    const pid_t child = ::fork();
    if (child == 0) {
        // An empty value unsets the variable.
        for (const auto& [name, value] : env)
            value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
        for (int signal : ignored) ::signal(signal, SIG_IGN);
        ::dup2(out, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(PIXVANE_BINARY)};
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(PIXVANE_BINARY, argv.data());
        ::_exit(127);
    }
    return child;
}

struct FaultsTest : ::testing::Test {
    test::TempDir dir;
    fs::path tmp;
    std::map<std::string, std::string> env;

    void SetUp() override {
        tmp = dir.Path() / "tmp";
        fs::create_directory(tmp);
        env = {{"TMPDIR", tmp.string()}, {"XDG_RUNTIME_DIR", tmp.string()}, {"MAGICK_TEMPORARY_PATH", ""},
               {"XDG_STATE_HOME", (dir.Path() / "state").string()}};
    }

    // Starts the program without waiting for it.
    pid_t Start(const std::vector<std::string>& arguments) {
        const int null = ::open("/dev/null", O_WRONLY);
        const pid_t child = StartWith(arguments, env, null, {});
        ::close(null);
        return child;
    }
};

// A small file system filled up: a save or an export that does not fit
// fails naming the file, and the old file (and its other names) keep their
// bytes, whether the new one would be renamed over it or written in place.
TEST_F(FaultsTest, AFullDiskKeepsTheOldBytes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system (tmpfs); skipped";
    const fs::path disk = dir.Path() / "disk";
    fs::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); skipped";
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string small = test::MakeLogo(dir.File("small.png"), 20);
    const std::string big = test::MakePhoto(dir.File("big.png"), 400, 400);
    struct Case {
        const char* what;
        std::string old;
        bool hardLink;
        std::vector<std::string> first, second;
    } cases[] = {
        {"a save renamed into place", "old.ico", false, {"icon", small, "-o", "", "--sizes", "16"}, {"icon", big, "-o", "", "--png", "256"}},
        {"a save written in place", "old.ico", true, {"icon", small, "-o", "", "--sizes", "16"}, {"icon", big, "-o", "", "--png", "256"}},
        {"an export renamed into place", "old.bmp", false, {"convert", small, ""}, {"convert", big, ""}},
        {"an export written in place", "old.bmp", true, {"convert", small, ""}, {"convert", big, ""}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : Entries(disk)) fs::remove_all(disk / name);
        const std::string old = (disk / c.old).string();
        auto named = [&](std::vector<std::string> arguments) {
            for (auto& a : arguments)
                if (a.empty()) a = old;
            return arguments;
        };
        ASSERT_EQ(Pixvane(named(c.first), 300, env).status, 0);
        if (c.hardLink) fs::create_hard_link(old, disk / "other-name");
        const auto before = test::ReadBytes(old);
        // Leave 40 KB: room for neither the new file nor a copy of it.
        struct statvfs space {};
        ASSERT_EQ(::statvfs(disk.c_str(), &space), 0);
        const std::uint64_t free = std::uint64_t(space.f_bavail) * space.f_frsize;
        ASSERT_GT(free, 40u << 10);
        test::WriteBytes((disk / "filler").string(), std::vector<std::uint8_t>(free - (40u << 10), 7));
        const Result run = Pixvane(named(c.second), 300, env);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(old), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(std::strerror(ENOSPC)), std::string::npos) << run.err;
        EXPECT_EQ(test::ReadBytes(old), before);
        if (c.hardLink) {
            EXPECT_EQ(test::ReadBytes((disk / "other-name").string()), before);
        }
        std::set<std::string> expected{c.old, "filler"};
        if (c.hardLink) expected.insert("other-name");
        EXPECT_EQ(Entries(disk), expected);
        EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
    }
}

// A full temporary folder is said to be so, naming the user's file and
// the folder, never a work file of ours, and leaves nothing there.
TEST_F(FaultsTest, AFullTemporaryFolderIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system (tmpfs); skipped";
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } disk{dir.Path() / "small-tmp"};
    fs::create_directory(disk.path);
    if (::mount("tmpfs", disk.path.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); skipped";
    test::WriteBytes((disk.path / "filler").string(), std::vector<std::uint8_t>(1200u << 10, 7));
    const std::string photo = test::MakePhoto(dir.File("photo.png"), 1000, 1000);
    env["TMPDIR"] = disk.path.string();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"icon", photo, "-o", dir.File("photo.ico")}, {"convert", photo, dir.File("photo.bmp")}}) {
        SCOPED_TRACE(arguments[0]);
        const Result run = Pixvane(arguments, 300, env);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pixvane: " + photo + ": the temporary folder " + disk.path.string() +
                               " is full: Pixvane keeps its work files and ImageMagick the pixels of large pictures "
                               "there (set TMPDIR or MAGICK_TEMPORARY_PATH to a folder with more room)\n");
        EXPECT_EQ(Entries(disk.path), std::set<std::string>{"filler"});
    }
}

// A signal that arrives while a thread is inside the allocator (which holds
// its locks) still removes the private folder and ends the process: the
// handler may take no lock that the interrupted code could hold.
TEST_F(FaultsTest, ASignalInsideTheAllocatorStillCleansUpAndEnds) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::setenv("MAGICK_TEMPORARY_PATH", "", 1);
            RemovePrivateFolderOnSignals();
            PrivateFolder();
            auto churn = [] {
                for (std::size_t n = 1;; n = n * 7 % 100003) {
                    void* volatile block = ::malloc(n);
                    ::free(block);
                }
            };
            std::thread(churn).detach();
            std::thread(churn).detach();
            churn();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 25));
        ::kill(child, SIGTERM);
        int status = 0;
        pid_t ended = 0;
        for (int waited = 0; waited < 1000 && ended == 0; ++waited) {
            ended = ::waitpid(child, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            std::error_code ignored;
            for (const std::string& name : Leftovers(tmp)) fs::remove_all(tmp / name, ignored);
            FAIL() << "the process hung in its signal handler";
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
    }
}

// A run ended by a signal at any point: TERM, HUP and INT clean up at once;
// after KILL the next run clears what was left (its private folder, an
// export's staging beside the destination). The old file is either as it
// was or wholly the new one.
TEST_F(FaultsTest, AKilledRunLeavesNothingAfterTheNextRun) {
    const std::string big = test::MakePhoto(dir.File("big.png"), 1600, 1200);
    const std::string small = test::MakeLogo(dir.File("small.png"), 20);
    const fs::path out = dir.Path() / "out";
    fs::create_directory(out);
    const std::string icon = (out / "app.ico").string(), picture = (out / "picture.bmp").string();
    ASSERT_EQ(Pixvane({"icon", small, "-o", icon}, 300, env).status, 0);
    ASSERT_EQ(Pixvane({"convert", small, picture}, 300, env).status, 0);
    const auto oldIcon = test::ReadBytes(icon), oldPicture = test::ReadBytes(picture);
    struct Case {
        int signal;
        int afterMs;
        bool exporting;
    } cases[] = {{SIGTERM, 150, false}, {SIGHUP, 400, false}, {SIGINT, 800, false}, {SIGKILL, 300, false},
                 {SIGKILL, 900, false}, {SIGTERM, 500, true},  {SIGKILL, 400, true},  {SIGKILL, 1000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " after " + std::to_string(c.afterMs) + " ms" +
                     (c.exporting ? ", exporting" : ""));
        const pid_t child = c.exporting ? Start({"convert", big, picture}) : Start({"icon", big, "-o", icon});
        std::this_thread::sleep_for(std::chrono::milliseconds(c.afterMs));
        ::kill(child, c.signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (c.signal != SIGKILL) {
            EXPECT_EQ(Leftovers(tmp), std::set<std::string>{}) << "a signal that can be caught cleans up at once";
        }
        // The next run, of any kind, into that folder.
        ASSERT_EQ(Pixvane({"convert", small, (out / "next.png").string()}, 300, env).status, 0);
        EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
        EXPECT_EQ(Leftovers(out), std::set<std::string>{});
        EXPECT_EQ(Entries(out), (std::set<std::string>{"app.ico", "picture.bmp", "next.png"}));
        const auto nowIcon = test::ReadBytes(icon), nowPicture = test::ReadBytes(picture);
        if (nowIcon != oldIcon) {
            EXPECT_EQ(nowIcon.size(), 6u + 16 * 16 + 9640 + 4264 + 2440 + 1128 + 7336 + 3240 + 1864 + 872 + 3752 + 2216 +
                                          1736 + 1384 + 1640 + 744 + 488 + 296)
                << "a whole new icon";
        }
        if (nowPicture != oldPicture) {
            EXPECT_EQ(test::Capture("identify -format %wx%h '" + picture + "'"), "1600x1200") << "a whole new picture";
        }
    }
}

// A mounted file system of its own for a test (root only): tmpfs, which can
// reserve space, or ext2 on a loop device, which cannot.
struct TMount {
    fs::path path;
    std::string skipped;  // why it could not be mounted
    TMount(const fs::path& where, const std::string& kind, const fs::path& image) : path(where) {
        fs::create_directories(where);
        if (::geteuid() != 0) {
            skipped = "needs root to mount a file system";
            return;
        }
        int made = 0;
        if (kind == "tmpfs") {
            made = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256m");
        } else {
            made = std::system(("truncate -s 256M '" + image.string() + "' && mkfs.ext2 -q -F '" + image.string() +
                                "' && mount -o loop '" + image.string() + "' '" + where.string() + "'")
                                   .c_str());
        }
        if (made != 0) skipped = "cannot mount " + kind + " here";
    }
    ~TMount() {
        if (skipped.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
};

// Starts this test program again as a fresh process (its own private
// folder, none inherited) running one of the helpers below, with `env` set.
pid_t StartHelper(const std::string& helper, const std::map<std::string, std::string>& env) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string filter = "--gtest_filter=FaultsHelper.DISABLED_" + helper;
        ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

// Helpers run by StartHelper, never on their own.
TEST(FaultsHelper, DISABLED_Save) {
    RemovePrivateFolderOnSignals();
    const std::vector<std::uint8_t> bytes(std::stoul(std::getenv("HELPER_SIZE")), std::uint8_t(*std::getenv("HELPER_FILL")));
    // Saves that are to race wait for the same start.
    if (const char* go = std::getenv("HELPER_GO"))
        while (!fs::exists(go)) std::this_thread::yield();
    // Or for another save's first byte.
    if (const char* first = std::getenv("HELPER_AFTER_BYTE")) {
        const int fd = ::open(std::getenv("HELPER_FILE"), O_RDONLY);
        for (char byte = 0; ::pread(fd, &byte, 1, 0) == 1 && byte != *first;) {
        }
        ::close(fd);
    }
    WriteFileAtomically(std::getenv("HELPER_FILE"), [&](TStream& s) { s.WriteBuffer(bytes.data(), bytes.size()); });
}
TEST(FaultsHelper, DISABLED_LiveRunRenamed) {
    const std::string folder = PrivateFolder();
    test::WriteBytes(folder + "work.png", {4});
    ::rename(folder.c_str(), std::getenv("HELPER_FILE"));
    ::pause();
}
TEST(FaultsHelper, DISABLED_DeadRun) {
    PrivateFolder();
    ::raise(SIGKILL);
}

// A file of `size` bytes, each `fill`.
void WriteFilled(const std::string& file, std::size_t size, std::uint8_t fill) {
    test::WriteBytes(file, std::vector<std::uint8_t>(size, fill));
}

// What a file holds: "old", "new" (all of one kind, at its size), or "mixed".
std::string Holds(const std::string& file, std::size_t oldSize, std::size_t newSize) {
    const auto bytes = test::ReadBytes(file);
    auto all = [&](std::uint8_t fill, std::size_t size) {
        return bytes.size() == size && std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == fill; });
    };
    return all('o', oldSize) ? "old" : all('n', newSize) ? "new" : "mixed";
}

// A save, by a helper of its own, of `size` bytes 'n' over `file`.
pid_t StartSaveOfNewBytes(const fs::path& tmp, const std::string& file, std::size_t size) {
    return StartHelper("Save", {{"TMPDIR", tmp.string()}, {"HELPER_FILE", file}, {"HELPER_SIZE", std::to_string(size)},
                                {"HELPER_FILL", "n"}});
}

// Waits (up to 30 s) for the first byte of `file` to become `byte`.
bool FirstByteBecomes(const std::string& file, char byte) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    char first = 0;
    const auto start = std::chrono::steady_clock::now();
    while (::pread(fd, &first, 1, 0) == 1 && first != byte && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    }
    ::close(fd);
    return first == byte;
}

// A save of a file with two names (rewritten in place) stopped at several
// moments once its first byte has changed: TERM lets the rewrite end (the new
// bytes); after KILL the next run puts the old bytes back. Both names always
// agree, on a file system that reserves space and one that cannot, and
// nothing of the run is left.
TEST_F(FaultsTest, AKillDuringARewriteInPlaceLeavesTheOldOrTheNewBytes) {
    constexpr std::size_t OldSize = 24u << 20, NewSize = 20u << 20;
    int mixedBeforeTheNextRun = 0;
    for (const std::string kind : {"tmpfs", "ext2"}) {
        const TMount disk(dir.Path() / kind, kind, dir.Path() / (kind + ".img"));
        if (!disk.skipped.empty()) GTEST_SKIP() << disk.skipped << "; skipped";
        for (const int signal : {SIGTERM, SIGKILL}) {
            for (const int afterMs : {0, 1, 4}) {
                SCOPED_TRACE(kind + ", " + strsignal(signal) + " " + std::to_string(afterMs) + " ms after the first byte");
                const std::string file = (disk.path / "icon.ico").string(), other = (disk.path / "other").string();
                fs::remove(file), fs::remove(other);
                WriteFilled(file, OldSize, 'o');
                fs::create_hard_link(file, other);
                const pid_t child = StartSaveOfNewBytes(tmp, file, NewSize);
                ASSERT_TRUE(FirstByteBecomes(file, 'n')) << "the rewrite never began";
                std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
                ::kill(child, signal);
                int status = 0;
                ::waitpid(child, &status, 0);
                const std::string now = Holds(file, OldSize, NewSize);
                if (signal == SIGTERM) {
                    EXPECT_EQ(now, "new") << "a TERM lets the rewrite end";
                    EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
                }
                mixedBeforeTheNextRun += now == "mixed";
                // The next run.
                ::setenv("TMPDIR", tmp.c_str(), 1);
                RemoveDeadPrivateFolders();
                ::unsetenv("TMPDIR");
                const std::string after = Holds(file, OldSize, NewSize);
                EXPECT_TRUE(after == "old" || after == "new") << after;
                if (now == "mixed") {
                    EXPECT_EQ(after, "old");
                }
                EXPECT_EQ(test::ReadBytes(other), test::ReadBytes(file));
                EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
                std::set<std::string> beside = Entries(disk.path);
                beside.erase("lost+found");
                EXPECT_EQ(beside, (std::set<std::string>{"icon.ico", "other"})) << "nothing beside the file";
            }
        }
    }
    std::cout << mixedBeforeTheNextRun << " kills left the file half rewritten for the next run to put back\n";
}

// A file changed after a killed rewrite (new bytes copied onto it, or
// a new file made under its name, which may get the same inode) is no
// longer what the rewrite left: the next run puts no old bytes into it.
TEST_F(FaultsTest, AKilledRewritesOldBytesGoOnlyIntoTheFileItLeft) {
    constexpr std::size_t OldSize = 24u << 20, NewSize = 20u << 20;
    for (const bool newFile : {false, true}) {
        SCOPED_TRACE(newFile ? "a new file under the name" : "new bytes copied onto it");
        const std::string file = dir.File("icon.ico"), other = dir.File("other");
        fs::remove(file), fs::remove(other);
        WriteFilled(file, OldSize, 'o');
        fs::create_hard_link(file, other);
        const pid_t child = StartSaveOfNewBytes(tmp, file, NewSize);
        ASSERT_TRUE(FirstByteBecomes(file, 'n')) << "the rewrite never began";
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (newFile) {
            fs::remove(file), fs::remove(other);
            WriteFilled(file, 1000, 'x');
        } else {
            const int out = ::open(file.c_str(), O_WRONLY | O_TRUNC);
            const std::vector<char> bytes(1000, 'x');
            ASSERT_EQ(::write(out, bytes.data(), bytes.size()), 1000);
            ::close(out);
        }
        ::setenv("TMPDIR", tmp.c_str(), 1);
        RemoveDeadPrivateFolders();
        ::unsetenv("TMPDIR");
        EXPECT_EQ(test::ReadBytes(file), std::vector<std::uint8_t>(1000, 'x'));
        EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
    }
}

// Two saves of one file with two names at once, the short one starting
// while the long one rewrites: one after the other, never chunks of both.
TEST_F(FaultsTest, TwoRewritesOfOneFileTakeTurns) {
    const std::string file = dir.File("shared.ico");
    WriteFilled(file, 1u << 20, 'o');
    fs::create_hard_link(file, dir.File("other"));
    for (int trial = 0; trial < 3; ++trial) {
        WriteFilled(file, 1u << 20, 'o');
        const pid_t shorter = StartHelper("Save", {{"TMPDIR", tmp.string()}, {"HELPER_FILE", file}, {"HELPER_AFTER_BYTE", "a"},
                                                   {"HELPER_SIZE", std::to_string(4u << 20)}, {"HELPER_FILL", "b"}});
        const pid_t longer = StartHelper("Save", {{"TMPDIR", tmp.string()}, {"HELPER_FILE", file},
                                                  {"HELPER_SIZE", std::to_string(64u << 20)}, {"HELPER_FILL", "a"}});
        for (const pid_t w : {longer, shorter}) {
            int status = 0;
            ::waitpid(w, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const auto bytes = test::ReadBytes(file);
        const bool whole = bytes.size() == (4u << 20) &&
                           std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == 'b'; });
        EXPECT_TRUE(whole) << "trial " << trial << ": chunks of both saves";
        EXPECT_EQ(test::ReadBytes(dir.File("other")), bytes);
    }
    EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
}

// What is ours is proved, not guessed from a name: a user's folders named
// like ours (in the temporary folder and beside a save) stay with their
// files; a live run whose folder's number names no process here (another
// PID namespace) keeps its folder; a dead run's marked folder goes.
TEST_F(FaultsTest, OnlyFoldersProvedOursAreRemoved) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 20);
    const fs::path out = dir.Path() / "out";
    fs::create_directory(out);
    for (const fs::path& folder : {tmp / "pixvane-2024-12-logos", out / ".pixvane-1-x", tmp / "pixvane-99999999-abcdef"}) {
        fs::create_directory(folder);
        test::WriteBytes((folder / "lock").string(), {'m', 'i', 'n', 'e'});
        test::WriteBytes((folder / "work.png").string(), {1, 2, 3});
    }
    // A live run, its folder renamed to a number no process has here.
    const fs::path renamed = tmp / "pixvane-99999998-livexx";
    const pid_t live = StartHelper("LiveRunRenamed", {{"TMPDIR", tmp.string()}, {"HELPER_FILE", renamed.string()}});
    for (int polls = 0; polls < 3000 && !fs::exists(renamed / "work.png"); ++polls)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A dead run's folder, marked and unlocked.
    const pid_t dead = StartHelper("DeadRun", {{"TMPDIR", tmp.string()}});
    ::waitpid(dead, nullptr, 0);
    EXPECT_EQ(Leftovers(tmp).size(), 4u);
    const Result run = Pixvane({"icon", logo, "-o", (out / "app.ico").string()}, 300, env);
    EXPECT_EQ(run.status, 0) << run.err;
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    EXPECT_EQ(Leftovers(tmp), (std::set<std::string>{"pixvane-2024-12-logos", "pixvane-99999999-abcdef",
                                                    "pixvane-99999998-livexx"}));
    EXPECT_EQ(test::ReadBytes((tmp / "pixvane-99999998-livexx" / "work.png").string()), std::vector<std::uint8_t>{4});
    for (const fs::path& folder : {tmp / "pixvane-2024-12-logos", out / ".pixvane-1-x", tmp / "pixvane-99999999-abcdef"})
        EXPECT_EQ(test::ReadBytes((folder / "work.png").string()), (std::vector<std::uint8_t>{1, 2, 3})) << folder;
    EXPECT_EQ(Entries(out), (std::set<std::string>{".pixvane-1-x", "app.ico"}));
    // Once that run has ended, the next run removes its folder.
    ASSERT_EQ(Pixvane({"--version"}, 300, env).status, 0);
    EXPECT_EQ(Leftovers(tmp), (std::set<std::string>{"pixvane-2024-12-logos", "pixvane-99999999-abcdef"}));
}

// A /proc file's text (its size says 0).
std::string ProcText(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int WaitFor(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// Polls until `ready` holds, at most `seconds`.
bool PollUntil(const std::function<bool()>& ready, int seconds = 30) {
    const auto start = std::chrono::steady_clock::now();
    while (!ready()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Signals: a HUP that nohup ignores stays ignored; a closed pipe on
// standard output ends the run as a TERM does, cleaning up; a TERM while
// the new file is being written beside the user's removes it.
TEST_F(FaultsTest, SignalsEndRunsCleanlyOrAreIgnoredAsInherited) {
    const std::string big = test::MakePhoto(dir.File("big.png"), 3000, 2000);
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 64);
    const fs::path out = dir.Path() / "out";
    fs::create_directory(out);
    const int null = ::open("/dev/null", O_WRONLY);

    // nohup: the HUP does nothing.
    const pid_t nohup = StartWith({"convert", big, (out / "kept.bmp").string()}, env, null, {SIGHUP});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(nohup, SIGHUP);
    const int kept = WaitFor(nohup);
    EXPECT_TRUE(WIFEXITED(kept) && WEXITSTATUS(kept) == 0) << "a HUP ignored by nohup ended the run";
    EXPECT_EQ(test::Capture("identify -format %wx%h '" + (out / "kept.bmp").string() + "'"), "3000x2000");

    // A reader that has gone: the run ends by SIGPIPE, leaving nothing.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ::close(pipe[0]);
    const int piped = WaitFor(StartWith({"icon", logo, "-o", "-"}, env, pipe[1], {}));
    ::close(pipe[1]);
    EXPECT_TRUE(WIFSIGNALED(piped) && WTERMSIG(piped) == SIGPIPE);
    EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
    // One started with SIGPIPE ignored sees the failed write instead.
    ASSERT_EQ(::pipe(pipe), 0);
    ::close(pipe[0]);
    const int ignoring = WaitFor(StartWith({"inspect", dir.File("none.ico")}, env, pipe[1], {SIGPIPE}));
    ::close(pipe[1]);
    EXPECT_TRUE(WIFEXITED(ignoring) && WEXITSTATUS(ignoring) == 1);
    EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});

    // A TERM while the exported picture is written beside the destination.
    const std::string bmp = (out / "picture.bmp").string();
    const pid_t exporting = StartWith({"convert", big, bmp}, env, null, {});
    const bool staged = PollUntil([&] { return !Leftovers(out).empty(); });
    ::kill(exporting, SIGTERM);
    const int termed = WaitFor(exporting);
    EXPECT_TRUE(staged) << "the export never wrote beside its destination";
    EXPECT_TRUE(WIFSIGNALED(termed) && WTERMSIG(termed) == SIGTERM);
    EXPECT_EQ(Leftovers(out), std::set<std::string>{});
    EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
    ::close(null);
}

// A TERM to the process that draws an SVG ends that drawing only: the run
// keeps its private folder, says what happened, and then cleans up.
TEST_F(FaultsTest, ATermToTheDrawingProcessEndsTheDrawingOnly) {
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1024\" height=\"1024\">"
                      "<filter id=\"f\"><feGaussianBlur stdDeviation=\"30\"/></filter>";
    for (int i = 0; i < 2000; ++i)
        svg += "<rect x=\"" + std::to_string(i % 500) + "\" y=\"" + std::to_string(i * 7 % 500) +
               "\" width=\"500\" height=\"500\" fill=\"#" + std::to_string(100000 + i) + "\" filter=\"url(#f)\"/>";
    svg += "</svg>";
    const std::string file = dir.File("slow.svg");
    test::WriteBytes(file, std::vector<std::uint8_t>(svg.begin(), svg.end()));
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t run = ::fork();
    if (run == 0) {
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::dup2(err[1], 2);
        ::execl(PIXVANE_BINARY, PIXVANE_BINARY, "convert", file.c_str(), dir.File("out.png").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    // The drawer: a child of any of the run's threads.
    std::string drawer;
    ASSERT_TRUE(PollUntil([&] {
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(run) + "/task", error)) {
            drawer = ProcText((task.path() / "children").string());
            if (drawer.find_first_of("0123456789") != std::string::npos) return true;
        }
        return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(run, SIGSTOP);
    ::kill(std::stoi(drawer), SIGTERM);
    // The drawer is gone (a zombie until the run takes it): the run's
    // folder is still there.
    const std::string stat = "/proc/" + std::to_string(std::stoi(drawer)) + "/stat";
    EXPECT_TRUE(PollUntil([&] {
        return ProcText(stat).find(") Z ") != std::string::npos;
    }));
    EXPECT_EQ(Leftovers(tmp).size(), 1u) << "the drawer removed the run's private folder";
    ::kill(run, SIGCONT);
    std::string message;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) message.append(buffer, std::size_t(n));
    ::close(err[0]);
    const int status = WaitFor(run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(message, "pixvane: Cannot draw \"" + file + "\": its drawing process was stopped (Terminated)\n");
    EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
}

// Names are bytes: characters of the range the command line uses for
// bytes that are not UTF-8 name their own files, not others.
TEST_F(FaultsTest, NamesWithTheEscapesOwnCharactersAreThemselves) {
    const std::string odd = "\xef\x9d\x81";  // U+F741, once read as "A"
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 16);
    fs::copy_file(logo, dir.File(odd + ".png"));
    test::WriteBytes(dir.File("A.png"), {1, 2, 3});
    test::WriteBytes(dir.File("A.bmp"), {4, 5, 6});
    const Result run = Pixvane({"convert", dir.File(odd + ".png"), dir.File(odd + ".bmp")}, 300, env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::ReadBytes(dir.File("A.bmp")), (std::vector<std::uint8_t>{4, 5, 6}));
    EXPECT_EQ(test::Capture("identify -format %wx%h '" + dir.File(odd + ".bmp") + "'"), "16x16");
}

// extract writes new files only: what is in the way (a file, a link,
// dangling or not) is named and nothing is written; --force replaces
// files, never a link. Standard output that cannot be written fails.
// Every file of a folder, by its path under it.
std::map<std::string, std::vector<std::uint8_t>> FilesUnder(const fs::path& folder) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = test::ReadBytes(entry.path().string());
    return files;
}

// A set forced over an older one and killed once its first files are
// placed: the next run puts the old set back whole (or, killed after its
// last file, the new one stands), never a mix of the two.
TEST_F(FaultsTest, AKilledForcedSetIsWholeOrAbsentAfterTheNextRun) {
    const std::string first = test::MakeLogo(dir.File("first.png"), 256), second = test::MakePhoto(dir.File("second.png"), 256, 256);
    const fs::path out = dir.Path() / "set", reference = dir.Path() / "reference";
    ASSERT_EQ(Pixvane({"set", first, "-o", out.string(), "--name", "app"}, 300, env).status, 0);
    ASSERT_EQ(Pixvane({"set", second, "-o", reference.string(), "--name", "app"}, 300, env).status, 0);
    const auto oldSet = FilesUnder(out), newSet = FilesUnder(reference);
    ASSERT_EQ(oldSet.size(), newSet.size());
    const pid_t run = Start({"set", second, "-o", out.string(), "--name", "app", "--force"});
    ASSERT_TRUE(PollUntil([&] {
        for (const auto& [name, bytes] : oldSet)
            if (fs::exists(out / name) && test::ReadBytes((out / name).string()) != bytes) return true;
        return false;
    }));
    ::kill(run, SIGKILL);
    WaitFor(run);
    ASSERT_EQ(Pixvane({"--version"}, 300, env).status, 0);  // the next run
    const auto left = FilesUnder(out);
    EXPECT_TRUE(left == oldSet || left == newSet) << "a mix of the two sets: " << left.size() << " files";
    EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
    EXPECT_EQ(Leftovers(out), std::set<std::string>{});
}

// A TERM while extract writes the images of a large icon ends the run
// before its next image, leaving none of the images it wrote (nor the
// folder it made).
TEST_F(FaultsTest, ATermStopsALongExtractAndLeavesNoFileOfIt) {
    const std::vector<std::uint8_t> png = test::ReadBytes(test::MakeLogo(dir.File("small.png"), 16));
    const std::size_t count = 5000;
    std::vector<std::uint8_t> ico{0, 0, 1, 0, std::uint8_t(count & 255), std::uint8_t(count >> 8)};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t size = std::uint32_t(png.size()), offset = std::uint32_t(6 + 16 * count + i * png.size());
        const std::uint8_t entry[16] = {16, 16, 0, 0, 1, 0, 32, 0,
                                        std::uint8_t(size), std::uint8_t(size >> 8), std::uint8_t(size >> 16), std::uint8_t(size >> 24),
                                        std::uint8_t(offset), std::uint8_t(offset >> 8), std::uint8_t(offset >> 16), std::uint8_t(offset >> 24)};
        ico.insert(ico.end(), entry, entry + 16);
    }
    for (std::size_t i = 0; i < count; ++i) ico.insert(ico.end(), png.begin(), png.end());
    test::WriteBytes(dir.File("many.ico"), ico);
    const fs::path out = dir.Path() / "images";
    const pid_t run = Start({"extract", dir.File("many.ico"), "-o", out.string()});
    ASSERT_TRUE(PollUntil([&] { return fs::exists(out) && !Entries(out).empty(); }));
    ::kill(run, SIGTERM);
    const int status = WaitFor(run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(fs::exists(out)) << (fs::exists(out) ? Entries(out).size() : 0) << " files left";
    EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
}

TEST_F(FaultsTest, ExtractNeverWritesOverOrThroughWhatIsThere) {
    const std::string icon = dir.File("app.ico");
    ASSERT_EQ(Pixvane({"icon", test::MakeLogo(dir.File("logo.png"), 32), "-o", icon, "--depths", "32", "--sizes", "32,16"},
                      300, env).status, 0);
    const fs::path out = dir.Path() / "out";
    const std::string first = (out / "app-32x32-32.png").string(), second = (out / "app-16x16-32.png").string();
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {"a file", [&] { test::WriteBytes(second, {7}); },
         "Cannot create file \"" + second + "\": a file of that name is there already (--force replaces it)"},
        {"a dangling link", [&] { fs::create_symlink(dir.File("elsewhere"), second); },
         "Cannot create file \"" + second + "\": a link of that name is there, and links are not followed"},
        {"a link to a file", [&] { test::WriteBytes(dir.File("target"), {8}); fs::create_symlink(dir.File("target"), first); },
         "Cannot create file \"" + first + "\": a link of that name is there, and links are not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::create_directory(out);
        c.make();
        const std::set<std::string> before = Entries(out);
        const Result run = Pixvane({"extract", icon, "-o", out.string()}, 300, env);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pixvane: " + c.message + "\n");
        EXPECT_EQ(Entries(out), before);
        const Result forced = Pixvane({"extract", icon, "-o", out.string(), "--force"}, 300, env);
        EXPECT_EQ(forced.status, fs::is_symlink(first) || fs::is_symlink(second) ? 1 : 0) << forced.err;
    }
    EXPECT_FALSE(fs::exists(dir.File("elsewhere")));
    EXPECT_EQ(test::ReadBytes(dir.File("target")), std::vector<std::uint8_t>{8});
    // --force over files: their new bytes, their other names too.
    fs::remove_all(out);
    fs::create_directory(out);
    test::WriteBytes(first, {9});
    fs::create_hard_link(first, dir.File("other-name"));
    ASSERT_EQ(Pixvane({"extract", icon, "-o", out.string(), "--force"}, 300, env).status, 0);
    EXPECT_EQ(test::ReadBytes(dir.File("other-name")), test::ReadBytes(first));
    EXPECT_GT(test::ReadBytes(first).size(), 100u);
    EXPECT_EQ(Leftovers(out), std::set<std::string>{});
    // Listings to a full device.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"inspect", icon}, {"extract", icon, "-o", (dir.Path() / "more").string()}}) {
        const int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        int err[2];
        ASSERT_EQ(::pipe(err), 0);
        const pid_t run = StartWith(arguments, env, full, {});
        ::close(full);
        ::close(err[1]);
        ::close(err[0]);
        const int status = WaitFor(run);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << arguments[0];
    }
    Result full = Pixvane({"inspect", icon}, 300, env);
    EXPECT_EQ(full.status, 0);
}

// A command run without a runtime folder of its user's own (cron, ssh,
// CI) leaves none behind, in the temporary folder or elsewhere.
TEST_F(FaultsTest, CommandsLeaveNoRuntimeFolder) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 16);
    const fs::path shared = dir.Path() / "shared-runtime";  // not this user's alone
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    for (const std::string& runtime : {std::string(), shared.string()}) {
        env["XDG_RUNTIME_DIR"] = runtime;  // empty: unset
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"--version"}, {"icon", logo, "-o", dir.File("a.ico")},
              {"inspect", dir.File("a.ico"), "--sheet", dir.File("sheet.png")}}) {
            SCOPED_TRACE(arguments[0] + (runtime.empty() ? ", none" : ", a shared one"));
            const int null = ::open("/dev/null", O_WRONLY);
            const pid_t run = StartWith(arguments, env, null, {});
            ::close(null);
            const int status = WaitFor(run);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_EQ(Entries(tmp), std::set<std::string>{});
            EXPECT_EQ(Entries(shared), std::set<std::string>{});
        }
    }
}

// An export of two files (.mpc and its .cache) stopped between its moves:
// a TERM lets the moves end (both files); after a KILL the next run removes
// the side file the export had moved, so that the next export there is not
// refused. Two such exports at once take turns: each writes both files,
// the second over the first's.
TEST_F(FaultsTest, AnExportOfSeveralFilesIsWholeOrUndone) {
    const std::string big = test::MakePhoto(dir.File("big.png"), 3000, 2000);
    const fs::path out = dir.Path() / "out";
    const std::string mpc = (out / "p.mpc").string();
    const int null = ::open("/dev/null", O_WRONLY);
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove_all(out);
        fs::create_directory(out);
        const pid_t run = StartWith({"convert", big, mpc}, env, null, {});
        ASSERT_TRUE(PollUntil([&] { return Entries(out).count("p.cache") > 0; }));
        ::kill(run, signal);
        WaitFor(run);
        if (signal == SIGTERM) {
            EXPECT_EQ(Entries(out), (std::set<std::string>{"p.mpc", "p.cache"}));
        }
        ASSERT_EQ(Pixvane({"--version"}, 300, env).status, 0);  // the next run
        const std::set<std::string> left = Entries(out);
        EXPECT_TRUE(left.empty() || left == (std::set<std::string>{"p.mpc", "p.cache"})) << left.size();
        EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
    }
    fs::remove_all(out);
    fs::create_directory(out);
    int err[2][2];
    std::vector<pid_t> runs;
    for (auto& e : err) {
        ASSERT_EQ(::pipe(e), 0);
        const pid_t run = ::fork();
        if (run == 0) {
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::dup2(e[1], 2);
            ::execl(PIXVANE_BINARY, PIXVANE_BINARY, "convert", big.c_str(), mpc.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(e[1]);
        runs.push_back(run);
    }
    std::vector<std::string> messages;
    int succeeded = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::string message;
        char buffer[4096];
        for (ssize_t n; (n = ::read(err[i][0], buffer, sizeof buffer)) > 0;) message.append(buffer, std::size_t(n));
        ::close(err[i][0]);
        const int status = WaitFor(runs[i]);
        succeeded += WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!message.empty()) messages.push_back(message);
    }
    EXPECT_EQ(succeeded, 2);
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(Entries(out), (std::set<std::string>{"p.mpc", "p.cache"}));
    EXPECT_EQ(test::Capture("identify -format %wx%h '" + mpc + "'"), "3000x2000");
    ::close(null);
}

// The record of exports is never read or written through a second link
// to it: a user's file linked there keeps every byte, and the record,
// replaced by a file of its own, still lets the next export replace what
// the first placed.
TEST_F(FaultsTest, TheRecordOfExportsIsNeverWrittenThroughALink) {
    const fs::path state = dir.Path() / "state" / "pixvane";
    fs::create_directories(state);
    const std::string notes = dir.File("notes.txt");
    std::string text;
    for (int line = 0; line < 600; ++line) text += "a note of the user's, line " + std::to_string(line) + "\n";
    test::WriteBytes(notes, std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(::link(notes.c_str(), (state / "exports").c_str()), 0);
    const std::string first = test::MakeLogo(dir.File("first.png"), 40), second = test::MakeLogo(dir.File("second.png"), 24);
    const fs::path out = dir.Path() / "out";
    fs::create_directory(out);
    for (const std::string& picture : {first, second}) {
        const Result r = Pixvane({"convert", picture, (out / "p.mpc").string()}, 300, env);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const auto kept = test::ReadBytes(notes);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), text);
    EXPECT_EQ(fs::hard_link_count(notes), 1u) << "the record is a file of its own now";
    EXPECT_EQ(test::Capture("identify -format %wx%h '" + (out / "p.mpc").string() + "'"), "24x24");
}

// A second export to the same .mpc or web page replaces the files the
// first placed beside it; a file of such a name that is not an export's
// own as it placed it (changed since, or the user's) is refused, and
// nothing moves. An export replacing a pair and killed at any instant
// leaves one whole pair, of either picture.
TEST_F(FaultsTest, AnExportReplacesOnlyTheFilesAnEarlierExportPlaced) {
    const std::string first = test::MakeLogo(dir.File("first.png"), 40), second = test::MakeLogo(dir.File("second.png"), 24);
    const fs::path out = dir.Path() / "out";
    fs::create_directory(out);
    const struct {
        std::string destination, side;
    } cases[] = {{"p.mpc", "p.cache"}, {"page.html", "page.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const std::string destination = (out / c.destination).string(), side = (out / c.side).string();
        ASSERT_EQ(Pixvane({"convert", first, destination}, 300, env).status, 0);
        const std::set<std::string> pair = Entries(out);
        const Result again = Pixvane({"convert", second, destination}, 300, env);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(Entries(out), pair);
        EXPECT_EQ(test::Capture("identify -format %wx%h '" + (c.side == "p.cache" ? destination : side) + "'"), "24x24");
        // Changed since, it is no longer the export's alone.
        std::vector<std::uint8_t> changed = test::ReadBytes(side);
        changed.push_back(0);
        test::WriteBytes(side, changed);
        const Result refused = Pixvane({"convert", first, destination}, 300, env);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "pixvane: Cannot export to \"" + destination + "\": it also writes \"" + side +
                                   "\", and a file of that name is there already\n");
        EXPECT_EQ(test::ReadBytes(side), changed);
        for (const std::string& name : pair) fs::remove(out / name);
    }

    const std::string big = test::MakePhoto(dir.File("big.png"), 2400, 1600);
    const std::string mpc = (out / "p.mpc").string();
    ASSERT_EQ(Pixvane({"convert", first, mpc}, 300, env).status, 0);
    const std::vector<std::uint8_t> old = test::MagickRgba(mpc);
    const int null = ::open("/dev/null", O_WRONLY);
    const pid_t run = StartWith({"convert", big, mpc}, env, null, {});
    ASSERT_TRUE(PollUntil([&] { return !Leftovers(out).empty(); }));
    ::kill(run, SIGKILL);
    WaitFor(run);
    ::close(null);
    ASSERT_EQ(Pixvane({"--version"}, 300, env).status, 0);  // the next run
    EXPECT_EQ(Entries(out), (std::set<std::string>{"p.mpc", "p.cache"}));
    const std::vector<std::uint8_t> now = test::MagickRgba(mpc);
    EXPECT_TRUE(now == old || now == test::MagickRgba(big)) << "the pair is of neither picture";
}

// A run in another PID namespace (a container sharing /tmp), its process
// number meaningless here, keeps its folder while runs outside start.
TEST_F(FaultsTest, ARunInAnotherPidNamespaceKeepsItsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a PID namespace; skipped";
    if (std::system("unshare --pid --fork true 2>/dev/null") != 0) GTEST_SKIP() << "unshare --pid fails here; skipped";
    const std::string big = test::MakePhoto(dir.File("big.png"), 1600, 1200);
    const std::string icon = dir.File("inside.ico");
    // Process numbers inside start again from 1; a few hundred are used
    // first, so that the run's number is unlike any run's outside.
    const std::string script = "i=0; while [ $i -lt 300 ]; do /bin/true; i=$((i+1)); done; exec '" +
                               std::string(PIXVANE_BINARY) + "' icon '" + big + "' -o '" + icon + "'";
    const pid_t inside = ::fork();
    if (inside == 0) {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::unsetenv("MAGICK_TEMPORARY_PATH");
        ::execlp("unshare", "unshare", "--pid", "--fork", "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(PollUntil([&] { return !Leftovers(tmp).empty(); }));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Pixvane({"--version"}, 300, env).status, 0);
    const int status = WaitFor(inside);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(test::ReadBytes(icon).size(), 20000u);
    EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
}

// A window started while another holds the work folder works in one of
// its own; the first keeps the folder.
TEST_F(FaultsTest, ASecondWindowWorksInAFolderOfItsOwn) {
    const fs::path work = dir.Path() / "tmp_image";
    fs::create_directory(work);
    const std::string folder = work.string() + "/";
    // Another window holds it.
    const int other = ::open((folder + ".pixvane.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    const std::string own = ClaimWorkDir(folder);
    EXPECT_NE(own, folder);
    EXPECT_EQ(own.rfind(PrivateFolder(), 0), 0u) << own;
    struct stat info {};
    ASSERT_EQ(::stat(own.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // That window makes its icons there, and the other's files stay.
    test::WriteBytes(folder + "tmpload.png", {1, 2, 3});
    WorkDir = own;
    {
        auto ui = std::make_shared<test::ScriptedUserInterface>();
        TFormMain form(nullptr, ui);
        form.Run([&] { form.LoadImageFile(test::MakeLogo(dir.File("logo.png"), 40)); });
        form.Run([&] { form.BitBtnCreateClick(); });
        EXPECT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
        EXPECT_FALSE(form.SlotImage(5, 4)->Picture().Empty());
    }
    WorkDir.clear();
    EXPECT_EQ(test::ReadBytes(folder + "tmpload.png"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(fs::exists(own + "tmpload.png"));
    // Once the other has gone, the next window takes the folder, and the
    // user's pictures in it are the user's alone (an install makes it 0755).
    ::close(other);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(ClaimWorkDir(folder), folder);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A lock file that cannot be opened or locked (another user's, a folder or
// a link of that name) is no lock: the window works in a folder of its own.
TEST_F(FaultsTest, AWorkFolderWhoseLockCannotBeHadIsNotShared) {
    const fs::path work = dir.Path() / "tmp_image";
    const std::string folder = work.string() + "/", lock = folder + ".pixvane.lock";
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a folder", [&] { fs::create_directory(lock); }},
        {"a dangling link", [&] { fs::create_symlink(dir.File("elsewhere"), lock); }},
        {"a link to a file", [&] { test::WriteBytes(dir.File("target"), {}); fs::create_symlink(dir.File("target"), lock); }},
        {"a FIFO", [&] { ::mkfifo(lock.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work);
        fs::create_directory(work);
        c.make();
        const std::string own = ClaimWorkDir(folder);
        EXPECT_NE(own, folder);
        EXPECT_EQ(own.rfind(PrivateFolder(), 0), 0u) << own;
    }
    EXPECT_FALSE(fs::exists(dir.File("elsewhere")));
    // Another user's, mode 0600 (left by a sudo run).
    if (::geteuid() == 0) {
        fs::remove_all(work);
        fs::create_directory(work);
        fs::permissions(dir.Path(), fs::perms::all);
        fs::permissions(work, fs::perms::all);
        test::WriteBytes(lock, {});
        fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
        const int status = test::RunTestsAgain("FaultsTest.DISABLED_ClaimAsNobody", "PIXVANE_TEST_WORK", folder, true);
        if (status != 3) {
            EXPECT_EQ(status, 0);
        }
    }
}

TEST_F(FaultsTest, DISABLED_ClaimAsNobody) {
    const std::string folder = std::getenv("PIXVANE_TEST_WORK");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    EXPECT_NE(ClaimWorkDir(folder), folder);
}

// "%" (which the library reads as a number) and bytes that are not UTF-8 in
// the names of the input, the output, their folders, the temporary folder
// and the window's work folder: the same bytes as with plain names.
TEST_F(FaultsTest, PercentAndNonUtf8NamesInEveryFolder) {
    const std::string odd = "%d\xe9[1]";
    const fs::path in = dir.Path() / ("in" + odd), out = dir.Path() / ("out" + odd), oddTmp = dir.Path() / ("t" + odd);
    for (const auto& f : {in, out, oddTmp}) fs::create_directory(f);
    const std::string plain = test::MakeLogo(dir.File("plain.png"), 60);
    const std::string input = (in / ("p" + odd + ".png")).string();
    fs::copy_file(plain, input);
    ASSERT_EQ(Pixvane({"icon", plain, "-o", dir.File("plain.ico")}, 300, env).status, 0);
    ASSERT_EQ(Pixvane({"convert", plain, dir.File("plain.gif")}, 300, env).status, 0);
    env["TMPDIR"] = oddTmp.string();
    const std::string icon = (out / ("o" + odd + ".ico")).string(), gif = (out / ("o" + odd + ".gif")).string();
    const Result made = Pixvane({"icon", input, "-o", icon}, 300, env);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(test::ReadBytes(icon), test::ReadBytes(dir.File("plain.ico")));
    const Result exported = Pixvane({"convert", input, gif}, 300, env);
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(test::ReadBytes(gif), test::ReadBytes(dir.File("plain.gif")));
    EXPECT_EQ(Entries(out), (std::set<std::string>{"o" + odd + ".ico", "o" + odd + ".gif"}));
    EXPECT_EQ(Leftovers(oddTmp), std::set<std::string>{});
    // A message shows such bytes escaped, and names the user's file.
    std::string shown = (in / "gone\xe9.png").string();
    for (auto at = shown.find('\xe9'); at != std::string::npos; at = shown.find('\xe9')) shown.replace(at, 1, "\\xe9");
    const Result missing = Pixvane({"icon", (in / "gone\xe9.png").string(), "-o", icon}, 300, env);
    EXPECT_EQ(missing.err, "pixvane: Cannot open file \"" + shown + "\". No such file or directory\n");

    // The window installed under such a folder.
    const fs::path work = dir.Path() / ("50" + odd) / "tmp_image";
    fs::create_directories(work);
    WorkDir = work.string() + "/";
    {
        auto ui = std::make_shared<test::ScriptedUserInterface>();
        TFormMain form(nullptr, ui);
        form.Run([&] { form.LoadImageFile(input); });
        form.Run([&] { form.BitBtnCreateClick(); });
        EXPECT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
        for (int r = 1; r <= SlotRows; ++r)
            for (int c = 1; c <= SlotColumns; ++c) EXPECT_FALSE(form.SlotImage(r, c)->Picture().Empty()) << r << c;
    }
    WorkDir.clear();
}

// A name flipped between a picture and a pipe while runs read it: each run
// ends, with the icon or a refusal, never waiting on the pipe.
TEST_F(FaultsTest, AFileSwappedForAPipeIsNeverWaitedOn) {
    const std::string file = test::MakeLogo(dir.File("file.png"), 30);
    const std::string pipe = dir.File("pipe"), current = dir.File("cur.png");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop) {
            std::rename(file.c_str(), current.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            std::rename(current.c_str(), file.c_str());
            std::rename(pipe.c_str(), current.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            std::rename(current.c_str(), pipe.c_str());
        }
    });
    int made = 0;
    for (int i = 0; i < 20; ++i) {
        const Result run = Pixvane({"icon", current, "-o", dir.File("out.ico")}, 5, env);
        ASSERT_NE(run.status, -1) << "a run waited on the pipe";
        if (run.status == 0) {
            ++made;
            continue;
        }
        EXPECT_EQ(run.status, 1);
        const bool refused = run.err.find("It is not a regular file") != std::string::npos ||
                             run.err.find("No such file or directory") != std::string::npos;
        EXPECT_TRUE(refused) << run.err;
    }
    stop = true;
    flipper.join();
    std::cout << made << " of 20 runs read the picture\n";
}

// Another user's file that this user may write: rewritten in place, so it
// keeps its owner (a rename would hand it to this user).
TEST_F(FaultsTest, AnotherUsersFileKeepsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users; skipped";
    fs::permissions(dir.Path(), fs::perms::all);
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    const fs::path shared = dir.Path() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 30);
    fs::permissions(logo, fs::perms::all);
    const std::string icon = (shared / "root.ico").string();
    test::WriteBytes(icon, {1, 2, 3});
    fs::permissions(icon, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::execl(PIXVANE_BINARY, PIXVANE_BINARY, "icon", logo.c_str(), "-o", icon.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot become nobody here; skipped";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    struct stat info {};
    ASSERT_EQ(::stat(icon.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    EXPECT_GT(test::ReadBytes(icon).size(), 1000u);
}

// A web page's map goes beside the page, never into the current folder; a
// file a format writes beside the destination never replaces one that is
// there; a linked destination gets its side files beside its target.
TEST_F(FaultsTest, ExportsWriteTheirSideFilesOnlyBesideTheDestination) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 30);
    const fs::path cwd = dir.Path() / "cwd", other = dir.Path() / "other";
    fs::create_directory(cwd);
    fs::create_directory(other);
    test::WriteBytes((cwd / "page_map.shtml").string(), {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
    test::WriteBytes(dir.File("target"), {'t'});
    fs::create_symlink(dir.File("target"), cwd / "note_map.shtml");
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    const Result page = Pixvane({"convert", logo, "../other/page.html"}, 300, env);
    const Result note = Pixvane({"convert", logo, (other / "note.html").string()}, 300, env);
    fs::current_path(before);
    ASSERT_EQ(page.status, 0) << page.err;
    ASSERT_EQ(note.status, 0) << note.err;
    EXPECT_EQ(test::ReadBytes((cwd / "page_map.shtml").string()), (std::vector<std::uint8_t>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    EXPECT_EQ(test::ReadBytes(dir.File("target")), std::vector<std::uint8_t>{'t'});
    EXPECT_EQ(Entries(cwd), (std::set<std::string>{"page_map.shtml", "note_map.shtml"}));
    EXPECT_EQ(Entries(other), (std::set<std::string>{"page.html", "page.png", "page_map.shtml", "note.html", "note.png",
                                                     "note_map.shtml"}));

    // Files in the way: refused before anything is written, naming the file.
    const fs::path busy = dir.Path() / "busy";
    fs::create_directory(busy);
    test::WriteBytes((busy / "logo.png").string(), {9});
    test::WriteBytes((busy / "o.cache").string(), {8});
    fs::permissions(busy / "o.cache", fs::perms::owner_read);
    struct Case {
        std::string destination, inTheWay;
    } cases[] = {{(busy / "logo.html").string(), (busy / "logo.png").string()},
                 {(busy / "o.mpc").string(), (busy / "o.cache").string()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        const Result run = Pixvane({"convert", logo, c.destination}, 300, env);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pixvane: Cannot export to \"" + c.destination + "\": it also writes \"" + c.inTheWay +
                               "\", and a file of that name is there already\n");
    }
    EXPECT_EQ(Entries(busy), (std::set<std::string>{"logo.png", "o.cache"}));
    EXPECT_EQ(test::ReadBytes((busy / "logo.png").string()), std::vector<std::uint8_t>{9});

    // A linked page: the page at the link's target, its files beside it.
    const fs::path real = dir.Path() / "real", links = dir.Path() / "links";
    fs::create_directory(real);
    fs::create_directory(links);
    test::WriteBytes((real / "page.html").string(), {1});
    fs::create_symlink(real / "page.html", links / "page.html");
    const Result linked = Pixvane({"convert", logo, (links / "page.html").string()}, 300, env);
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(Entries(links), std::set<std::string>{"page.html"});
    EXPECT_TRUE(fs::is_symlink(links / "page.html"));
    EXPECT_EQ(Entries(real), (std::set<std::string>{"page.html", "page.png", "page_map.shtml"}));
    EXPECT_EQ(Leftovers(tmp), std::set<std::string>{});
}

}  // namespace
}  // namespace pixvane
