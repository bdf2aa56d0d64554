#include "platform/NewFiles.h"
#include "platform/FileStream.h"
#include "platform/Files.h"
#include "core/Progress.h"
#include "platform/Leftovers.h"
#include "platform/UserFiles.h"
#include "platform/win32/Windows.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pixvane {

using namespace win32;

namespace {

// A name's parts under the output folder, as UTF-8.
std::vector<std::string> Parts(const std::string& relative) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : relative) {
        if (c == '/' || c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// A folder that is no link (a junction or symbolic link is never written
// through), made where missing when `made` is given (and listed there).
// False where it is missing and not made.
bool RequireFolder(const std::string& folder, std::vector<std::string>* made) {
    if (made) {
        if (CreateDirectoryW(Wide(folder).c_str(), nullptr)) made->push_back(folder);
        else if (GetLastError() != ERROR_ALREADY_EXISTS) throw CannotCreateFile(folder, LastErrno());
    }
    switch (PathKind(folder)) {
    case TPathKind::Folder: return true;
    case TPathKind::Missing: return false;
    default:
        throw std::runtime_error("Cannot create folder \"" + folder +
                                 "\": something other than a folder of that name is there");
    }
}

// Writes `bytes` as `file`, whole or not at all, never over what is there
// unless `force`: then a regular file is replaced.
void WriteNewFile(const std::string& file, const std::vector<std::uint8_t>& bytes, bool force) {
    const TPathKind there = PathKind(file);
    if (there != TPathKind::Missing && !(force && there == TPathKind::File))
        throw std::runtime_error(InTheWay(file, there == TPathKind::Link, force));
    const auto write = [&bytes](TStream& s) { s.WriteBuffer(bytes.data(), bytes.size()); };
    TStagedFile staged(FolderOf(file), file);
    WriteStaged(staged, file, write, true);
    if (there == TPathKind::File) {
        ReplaceFile(staged, file);
        return;
    }
    // A new name only: a file that appeared meanwhile is not replaced.
    if (!MoveFileExW(Wide(staged.Path()).c_str(), Wide(file).c_str(), MOVEFILE_WRITE_THROUGH)) {
        const int error = LastErrno();
        if (error == EEXIST) throw std::runtime_error(InTheWay(file, PathKind(file) == TPathKind::Link, force));
        throw CannotCreateFile(file, error);
    }
    staged.Release();
}

std::vector<std::uint8_t> ReadOld(const std::string& file) {
    std::vector<std::uint8_t> bytes;
    TFileStream stream(file, TFileStream::Mode::OpenRead);
    bytes.resize(stream.Remaining());
    stream.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

std::vector<std::string> WriteNewFilesInto(const std::string& folder, const std::vector<std::string>& names,
                                          const std::function<std::vector<std::uint8_t>(std::size_t)>& bytesOf,
                                          bool force, const TOnFile& onFile) {
    std::vector<std::string> madeFolders;
    onFile(folder, [&] { RequireFolder(folder, &madeFolders); });
    std::vector<std::string> files;
    for (const std::string& name : names) {
        std::string file = folder;
        for (const std::string& part : Parts(name)) file += "\\" + part;
        files.push_back(file);
    }
    // The files are written whole or not at all: a failure on one takes
    // back those written before it, and a stop waits for the end.
    const TSignalsDeferred signalsWait;
    struct TWritten {
        std::string file;
        std::optional<std::vector<std::uint8_t>> old;
    };
    std::vector<TWritten> written;
    try {
        // Everything in the way is named before anything is written.
        for (std::size_t i = 0; i < files.size(); ++i) {
            for (const std::string& part : Parts(names[i]))
                if (Wide(part).size() > 255) throw CannotCreateFile(files[i], ENAMETOOLONG);
            const TPathKind there = PathKind(files[i]);
            if (there != TPathKind::Missing && !(force && there == TPathKind::File))
                throw std::runtime_error(InTheWay(files[i], there == TPathKind::Link, force));
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string at = folder;
            const std::vector<std::string> parts = Parts(names[i]);
            for (std::size_t p = 0; p + 1 < parts.size(); ++p) {
                at += "\\" + parts[p];
                onFile(files[i], [&] { RequireFolder(at, &madeFolders); });
            }
            // A signal ends the run now: what was written goes back first.
            if (TSignalsDeferred::SignalWaiting()) throw TCancelled();
            const std::vector<std::uint8_t> bytes = bytesOf(i);
            TWritten entry{files[i], std::nullopt};
            if (PathKind(files[i]) == TPathKind::File) entry.old = ReadOld(files[i]);
            onFile(files[i], [&] { WriteNewFile(files[i], bytes, force); });
            written.push_back(std::move(entry));
        }
    } catch (...) {
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            try {
                if (it->old) WriteNewFile(it->file, *it->old, true);
                else DeleteFileW(Wide(it->file).c_str());
            } catch (const std::exception&) {
                // The first failure is the one to tell.
            }
        }
        // The folders made, the output folder too, go again (where empty).
        for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it) RemoveDirectoryW(Wide(*it).c_str());
        throw;
    }
    return files;
}

}  // namespace pixvane
