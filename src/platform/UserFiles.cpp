#include "platform/UserFiles.h"
#include "core/ShownNames.h"
#include "platform/Files.h"
#include "platform/Leftovers.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pixvane {

std::runtime_error CannotWriteFile(const std::string& shownName, int error) {
    return std::runtime_error("Cannot write file \"" + shownName + "\". " + std::strerror(error));
}

std::runtime_error CannotCreateFile(const std::string& fileName, int error) {
    return std::runtime_error("Cannot create file \"" + ShownName(fileName) + "\". " + std::strerror(error));
}

std::string WriteTarget(const std::string& fileName) {
    fs::path path = PathOf(fileName);
    std::error_code error;
    // A bounded walk: a loop of links ends with the system's own error.
    for (int hops = 0; hops < 40 && fs::is_symlink(path, error); ++hops) {
        const fs::path link = fs::read_symlink(path, error);
        if (error) break;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return NameOf(path);
}

void WriteStaged(TStagedFile& staged, const std::string& fileName, const std::function<void(TStream&)>& write, bool sync) {
    const int fd = staged.TakeDescriptor();
    std::FILE* file = WritingStreamOfDescriptor(fd);
    if (!file) {
        const int error = errno;
        CloseFile(fd);
        throw CannotCreateFile(fileName, error);
    }
    TFileStream stream(file);
    try {
        write(stream);
        if (sync) stream.Flush();
        stream.Close();
    } catch (const std::runtime_error& e) {
        const int error = stream.Error();
        if (error == 0) throw;
        // A file of ours in the temporary folder: what is full is the folder.
        if (IsDiskFull(error) && InPrivateFolder(staged.Path()))
            throw std::runtime_error(TemporaryFolderFull());
        throw CannotWriteFile(ShownName(fileName), error);
    }
}

void WriteFileAtomically(const std::string& fileName, const std::function<void(TStream&)>& write,
                         const TBeforeMove& beforeMove) {
    RequireWritable(fileName);
    const std::string target = WriteTarget(fileName);
    // A writable file in a folder the user cannot write to is rewritten in
    // place, from a complete copy kept elsewhere.
    std::string folder = FolderOf(target);
    if (const int error = FolderWritable(folder);
        (error == EACCES || error == EPERM) && PathKind(target) != TPathKind::Missing)
        folder = FolderOf(PrivateFolder() + ".");
    TStagedFile staged(folder, fileName);
    WriteStaged(staged, fileName, write, true);
    if (beforeMove) beforeMove(target, staged.Path());
    ReplaceFile(staged, fileName);
}

}  // namespace pixvane
