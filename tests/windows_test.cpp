// Windows' own semantics of the platform layer, run under Wine in CI: names
// in any script as themselves, a file replaced only when complete (one
// that another program holds open is refused with the system's reason,
// nothing lost), the read-only attribute honoured, the work folder beside
// the program, a dead run's private folder swept and a live one's kept,
// locks that give way to a stop, pages on the alignment asked for.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <io.h>
#include <fcntl.h>
#include <thread>

#include "core/Progress.h"
#include "platform/FileStream.h"
#include "platform/Files.h"
#include "platform/Leftovers.h"
#include "platform/Memory.h"
#include "platform/UserFiles.h"
#include "platform/WorkFolder.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

// Called twice: the first pass, with no buffer, only returns the length needed, the second fills
// the string. The byte count is passed explicitly, so no terminator is counted or stored. "写真
// (2).ico" is 14 bytes of UTF-8 and becomes 10 UTF-16 units. Empty text gives length 0 and an
// empty result.
std::wstring Wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), narrow.data(), n, nullptr, nullptr);
    return narrow;
}

// A folder of the test's own under the temporary folder, as UTF-8.
struct TFolder {
    std::string path;
    TFolder() {
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        // GetTempPathW ends its result with a backslash, so none is added here. The process id
        // keeps simultaneous runs apart, the counter keeps apart the folders of one run.
        path = Narrow(base) + "pixvane-windows-test-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(counter++);
        fs::create_directories(fs::path(Wide(path)));
    }
    ~TFolder() {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor; the folder is then simply left behind.
        std::error_code ignored;
        fs::remove_all(fs::path(Wide(path)), ignored);
    }
    std::string File(const std::string& name) const { return path + "\\" + name; }
    static inline int counter = 0;
};

void Write(const std::string& file, const std::string& text) {
    WriteFileAtomically(file, [&text](TStream& s) { s.WriteBuffer(text.data(), text.size()); });
}

std::string Read(const std::string& file) {
    TFileStream stream(file, TFileStream::Mode::OpenRead);
    // The stream has just been opened, so what remains is the whole file. An empty file gives an
    // empty string and a read of zero bytes.
    std::string text(stream.Remaining(), '\0');
    stream.ReadBuffer(text.data(), text.size());
    return text;
}

// Our staging files left in a folder.
int Staged(const std::string& folder) {
    int count = 0;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Each match adds 1 to the count, and a name with the prefix further in adds 0.
    for (const auto& entry : fs::directory_iterator(fs::path(Wide(folder))))
        count += entry.path().filename().wstring().rfind(L".pixvane-", 0) == 0;
    return count;
}

// Returns the message of what the step threw, or an empty string if it threw nothing, so comparing
// with an expected message also fails when no error came.
std::string ErrorOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(WindowsFiles, NamesInAnyScriptAreThemselves) {
    const TFolder folder;
    // Besides the scripts, the names carry brackets, a "%d" that a printf-style format would
    // alter, and separators such as ";" and "=".
    for (const std::string name : {"Ünïcødé [1].png", "写真 (2).ico", "ファイル%d.icns", "a;b,c=d.txt"}) {
        SCOPED_TRACE(name);
        const std::string file = folder.File(name);
        Write(file, "bytes of " + name);
        EXPECT_EQ(Read(file), "bytes of " + name);
        EXPECT_TRUE(fs::exists(fs::path(Wide(file)))) << "the file has its name in UTF-16";
        EXPECT_EQ(PathKind(file), TPathKind::File);
    }
    EXPECT_EQ(Staged(folder.path), 0);
}

TEST(WindowsFiles, AFileHeldOpenIsRefusedWithTheSystemsReasonAndKept) {
    const TFolder folder;
    const std::string file = folder.File("held.ico");
    Write(file, "old bytes");
    // Another program's handle that shares neither writing nor deletion.
    const HANDLE held = CreateFileW(Wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string error = ErrorOf([&] { Write(file, "new bytes"); });
    // Closed before the checks, because the second write below succeeds only once this handle is
    // gone.
    CloseHandle(held);
    // Only the front of the message is matched; the system's reason after it is left open and
    // printed if the check fails.
    EXPECT_NE(error.find("Cannot create file \"" + file + "\"."), std::string::npos) << error;
    EXPECT_EQ(Read(file), "old bytes");
    EXPECT_EQ(Staged(folder.path), 0);
    // Let go, it is replaced whole.
    Write(file, "new bytes");
    EXPECT_EQ(Read(file), "new bytes");
}

TEST(WindowsFiles, TheReadOnlyAttributeIsHonoured) {
    const TFolder folder;
    const std::string file = folder.File("read-only.ico");
    Write(file, "kept");
    ASSERT_TRUE(SetFileAttributesW(Wide(file).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(ErrorOf([&] { Write(file, "lost"); }), "Cannot create file \"" + file + "\". " + std::strerror(EACCES));
    EXPECT_EQ(Read(file), "kept");
    // Windows refuses plain deletion of a read-only file, so the attribute is cleared before the
    // folder's destructor removes everything.
    SetFileAttributesW(Wide(file).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsFiles, OnlyRegularFilesAreRead) {
    const TFolder folder;
    EXPECT_EQ(ErrorOf([&] { Read(folder.path); }), "Cannot open file \"" + folder.path + "\". " + std::strerror(EISDIR));
    const std::string missing = folder.File("missing.png");
    EXPECT_EQ(ErrorOf([&] { Read(missing); }), "Cannot open file \"" + missing + "\". " + std::strerror(ENOENT));
}

TEST(WindowsWorkFolder, BesideTheProgramWithEitherSeparator) {
    // The separators already in the path are kept and the added one is a backslash, so the second
    // case ends in a mix of both.
    EXPECT_EQ(ComputeWorkDir("C:\\Program Files\\Pixvane\\pixvane-window.exe"), "C:\\Program Files\\Pixvane\\tmp_image\\");
    EXPECT_EQ(ComputeWorkDir("C:/Tools/Pixvane/pixvane.exe"), "C:/Tools/Pixvane/tmp_image\\");
    const TFolder folder;
    fs::create_directory(fs::path(Wide(folder.File("tmp_image"))));
    // Only the tmp_image folder exists here; the program file itself is never created.
    EXPECT_EQ(ChooseWorkDir(folder.File("pixvane.exe")), folder.File("tmp_image\\"));
}

// A run that died left its private folder: the next run removes it; one
// whose marker a live run holds open stays.
TEST(WindowsLeftovers, ADeadRunsFolderIsSweptALiveOnesKept) {
    // If the path ends in a separator, the first parent_path only drops that, and the second steps
    // up to the folder holding it, where the sweep's candidates are laid out.
    const std::string base = fs::path(Wide(PrivateFolder())).parent_path().parent_path().string();
    const std::string dead = base + "\\pixvane-1-deadxx", live = base + "\\pixvane-2-livexx";
    for (const std::string& folder : {dead, live}) {
        fs::create_directories(fs::path(Wide(folder)));
        // Each temporary stream closes at the end of its statement. One still open would make the
        // exclusive open below fail.
        std::ofstream(fs::path(Wide(folder + "\\lock")), std::ios::binary) << "pixvane private folder 1\n";
        std::ofstream(fs::path(Wide(folder + "\\work.png")), std::ios::binary) << "pixels";
    }
    // Share mode 0 refuses every other open of the marker, which plays the part of a live run.
    const HANDLE held = CreateFileW(Wide(live + "\\lock").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RemoveDeadPrivateFolders();
    EXPECT_FALSE(fs::exists(fs::path(Wide(dead))));
    EXPECT_TRUE(fs::exists(fs::path(Wide(live + "\\work.png"))));
    // With the handle gone the same folder counts as dead, so the second sweep takes it: the held
    // marker decides, not the name.
    CloseHandle(held);
    RemoveDeadPrivateFolders();
    EXPECT_FALSE(fs::exists(fs::path(Wide(live))));
    EXPECT_TRUE(fs::exists(fs::path(Wide(PrivateFolder())))) << "this run's own";
}

TEST(WindowsLocks, AWaitGivesWayToAStop) {
    const TFolder folder;
    const std::string file = folder.File("lock");
    const int mine = ::_wopen(Wide(file).c_str(), _O_RDWR | _O_CREAT | _O_BINARY, 0600);
    // Opened without the create flag, so it must find the file the first descriptor made. Both
    // then refer to one file through separate handles.
    const int other = ::_wopen(Wide(file).c_str(), _O_RDWR | _O_BINARY, 0600);
    ASSERT_GE(mine, 0);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(TryLock(other));
    EXPECT_FALSE(TryLock(mine)) << "held by another handle";
    bool cancelled = false;
    {
        const TWatchedWork watched;
        std::atomic<bool> ending{false};
        std::thread stopper([&] {
            // Polls until the progress text shows that the wait has begun, so the stop arrives
            // during it and not before. The flag ends the loop if the wait finishes without that
            // text ever being seen.
            while (!ending && ProgressNow().what != "Waiting for the test's lock")
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            RequestCancel();
        });
        try {
            // The other descriptor keeps its lock throughout, so the wait cannot end by getting
            // it.
            LockWaiting(mine, "the test's lock");
        } catch (const TCancelled&) {
            cancelled = true;
        }
        ending = true;
        // Joined inside the scope because the thread uses the flag by reference, and destroying a
        // joinable thread ends the program.
        stopper.join();
    }
    EXPECT_TRUE(cancelled);
    ::_close(other);
    EXPECT_TRUE(TryLock(mine)) << "free once the other handle goes";
    ::_close(mine);
}

TEST(WindowsMemory, PagesComeZeroedOnTheAlignmentAskedFor) {
    // 4096 and 2097152 bytes. Windows places reservations on 64 KiB boundaries, which covers the
    // first alignment but not the second.
    for (const std::size_t alignment : {std::size_t(4096), std::size_t(2) << 20}) {
        const std::size_t bytes = 8 * alignment;
        auto* block = static_cast<unsigned char*>(MapPages(bytes, alignment));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
        // The OR is zero only if both bytes are; the ends stand for the whole block.
        EXPECT_EQ(block[0] | block[bytes - 1], 0);
        // Writing the last byte shows that the block is writable to its full length, 32768 bytes
        // in the first round.
        block[bytes - 1] = 1;
        UnmapPages(block, bytes);
    }
}

}  // namespace
}  // namespace pixvane
