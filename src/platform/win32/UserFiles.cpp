#include "platform/UserFiles.h"
#include "core/ShownNames.h"
#include "platform/Files.h"
#include "platform/Leftovers.h"
#include "platform/win32/Windows.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace pixvane {

using namespace win32;

namespace {

// Copies source's bytes over the existing file target, which keeps its
// identity, links and attributes. One writer at a time (the file is opened
// without sharing writes). The old bytes survive any failure and any kill:
// a complete copy is kept first, put back on failure here or by the next
// run after a kill, and a stop waits until the rewrite ends.
void RewriteInPlace(const std::string& source, const std::string& target, const std::string& shownName) {
    const int in = ::_wopen(Wide(source).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (in < 0) throw CannotCreateFile(shownName, errno);
    THandle file(CreateFileW(Wide(target).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid()) {
        const int error = LastErrno();
        ::_close(in);
        throw CannotCreateFile(shownName, error);
    }
    const int out = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.Release()), _O_RDWR | _O_BINARY);
    struct Closer {
        int a, b;
        ~Closer() { ::_close(a), ::_close(b); }
    } closer{in, out};
    PutBackInterruptedRewrites(out);
    const TSignalsDeferred signalsWait;
    std::unique_ptr<TRewriteJournal> journal;
    try {
        journal = std::make_unique<TRewriteJournal>(out, target, in);
    } catch (int error) {
        throw CannotWriteFile(shownName, error);
    }
    if (const int error = CopyWhole(in, out)) {
        journal->PutBack();
        throw CannotWriteFile(shownName, error);
    }
    journal->Done();
}

}  // namespace

unsigned NewFileMode() { return 0666; }

void RequireRegularFile(const std::string& fileName) {
    const DWORD attributes = GetFileAttributesW(Wide(fileName).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        throw std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". " + std::strerror(LastErrno()));
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        throw std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". " + std::strerror(EISDIR));
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        throw std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". It is not a regular file");
}

void RequireWritable(const std::string& fileName) {
    const std::string target = WriteTarget(fileName);
    const DWORD attributes = GetFileAttributesW(Wide(target).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const int error = LastErrno();
        if (error != ENOENT) throw CannotCreateFile(fileName, error);
        if (PathKind(FolderOf(target)) == TPathKind::Missing) throw CannotCreateFile(fileName, ENOENT);
        return;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) throw CannotCreateFile(fileName, EISDIR);
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        throw std::runtime_error("Cannot create file \"" + ShownName(fileName) + "\". It is not a regular file");
    // A read-only file is left as it is, as Explorer leaves it.
    if (attributes & FILE_ATTRIBUTE_READONLY) throw CannotCreateFile(fileName, EACCES);
}

void ReplaceFile(TStagedFile& staged, const std::string& destination) {
    const std::string& source = staged.Path();
    RequireWritable(destination);
    const std::string target = WriteTarget(destination);
    TFileIdentity existing;
    const bool exists = IdentityOfPath(target, existing);
    if (exists && existing.links > 1) {
        RewriteInPlace(source, target, destination);
        return;
    }
    const std::wstring from = Wide(source), to = Wide(target);
    // ReplaceFileW keeps the old file's attributes, security and creation
    // time; a file another program holds open is refused with the
    // system's reason, and the old file stays.
    const bool placed = exists ? ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                              nullptr, nullptr) != 0
                               : MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    if (placed) {
        staged.Release();
        return;
    }
    const int error = LastErrno();
    // From another volume the content can only be copied in place.
    if (error == EXDEV && exists) {
        RewriteInPlace(source, target, destination);
        return;
    }
    throw CannotCreateFile(destination, error);
}

void MoveStagedFile(TStagedFile& staged, const std::string& fileName) {
    if (!MoveFileExW(Wide(staged.Path()).c_str(), Wide(fileName).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw CannotWriteFile(ShownName(fileName), LastErrno());
    staged.Release();
}

}  // namespace pixvane
