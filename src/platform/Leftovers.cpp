/*
 * Turns records into bytes and back, draws random names, and judges from three open files whether
 * a rewrite that stopped could have left the target as it is. Encode and Decode share one field
 * order and must change together. LeftByTheRewrite measures with CommonStart how far the target
 * follows the new bytes, then has SameBetween hold the rest against the old ones. CopyWhole
 * reports errors as numbers instead of throwing.
 */
#include "platform/LeftoverRecords.h"
#include "platform/Files.h"
#include "platform/Leftovers.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <cstring>
#include <mutex>
#include <random>

namespace pixvane::leftovers {

namespace {

void Put(std::string& out, const void* data, std::size_t n) { out.append(static_cast<const char*>(data), n); }

}  // namespace

std::string Encode(const TRecord& r) {
    std::string out;
    const std::uint32_t pathSize = std::uint32_t(r.path.size()), extraSize = std::uint32_t(r.extra.size());
    // Integers go out in the machine's own byte order, texts behind a 4-byte length: path "ab"
    // with an empty extra makes 1+4+8+8+4+2+4 = 31 bytes.
    Put(out, &r.type, 1);
    Put(out, &r.group, 4);
    Put(out, &r.device, 8);
    Put(out, &r.inode, 8);
    Put(out, &pathSize, 4);
    out += r.path;
    Put(out, &extraSize, 4);
    out += r.extra;
    return out;
}

std::vector<TRecord> Decode(const std::string& bytes) {
    std::vector<TRecord> records;
    std::size_t at = 0;
    auto take = [&](void* into, std::size_t n) {
        // `at` never passes the size, so this subtraction cannot wrap.
        if (bytes.size() - at < n) return false;
        std::memcpy(into, bytes.data() + at, n);
        at += n;
        return true;
    };
    auto text = [&](std::string& into) {
        std::uint32_t n = 0;
        // The length is checked against what is left before it is used, so a cut record cannot
        // cause a read past the end.
        if (!take(&n, 4) || bytes.size() - at < n) return false;
        into.assign(bytes, at, n);
        at += n;
        return true;
    };
    for (;;) {
        TRecord r;
        // A clean end of the bytes fails at the type, a cut record at a later field; either way
        // the partly filled record is dropped.
        if (!take(&r.type, 1) || !take(&r.group, 4) || !take(&r.device, 8) || !take(&r.inode, 8) || !text(r.path) ||
            !text(r.extra))
            break;
        records.push_back(std::move(r));
    }
    return records;
}

std::string RandomLetters(std::size_t count) {
    static std::mutex mutex;
    static std::random_device device;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::lock_guard lock(mutex);
    std::string text;
    // `sizeof` counts the closing zero too: 63 - 1 leaves indexes 0 to 61.
    for (std::size_t i = 0; i < count; ++i) text += letters[device() % (sizeof letters - 1)];
    return text;
}

namespace {

// The length of the run of equal bytes at the start of two files.
std::uint64_t CommonStart(int a, int b) {
    std::vector<char> x(1 << 16), y(1 << 16);
    std::uint64_t at = 0;
    for (;;) {
        const long long n = ReadAt(a, x.data(), x.size(), at), m = ReadAt(b, y.data(), y.size(), at);
        // A failed read counts as the end of the run.
        if (n <= 0 || m <= 0) return at;
        const std::ptrdiff_t both = std::ptrdiff_t(std::min(n, m));
        const auto differ = std::mismatch(x.begin(), x.begin() + both, y.begin());
        at += std::uint64_t(differ.first - x.begin());
        if (differ.first != x.begin() + both || n != m) return at;
    }
}

// Whether two files hold the same bytes from `from` to `to`.
bool SameBetween(int a, int b, std::uint64_t from, std::uint64_t to) {
    std::vector<char> x(1 << 16), y(1 << 16);
    for (std::uint64_t at = from; at < to;) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(x.size(), to - at));
        // A short or failed read counts as a difference.
        if (ReadAt(a, x.data(), want, at) != (long long)want || ReadAt(b, y.data(), want, at) != (long long)want ||
            std::memcmp(x.data(), y.data(), want) != 0)
            return false;
        at += want;
    }
    return true;
}

}  // namespace

bool LeftByTheRewrite(int target, int oldBytes, int newBytes) {
    const std::int64_t t = FileSize(target), o = FileSize(oldBytes), n = FileSize(newBytes);
    if (t < 0 || o < 0 || n < 0) return false;
    const std::uint64_t size = std::uint64_t(t), oldSize = std::uint64_t(o), newSize = std::uint64_t(n);
    const std::uint64_t written = CommonStart(target, newBytes);
    if (written == size && size == newSize) return true;
    // Old 10 bytes, new 6, stopped at 4: the target is still 10 long, and bytes 4 to 10 must be
    // old.
    if (size == oldSize) return SameBetween(target, oldBytes, written, size);
    // Old 6 bytes, new 10, stopped at 8: the target has grown to 8, all of them new.
    return written == size && size > oldSize && size <= newSize;
}

}  // namespace pixvane::leftovers

namespace pixvane {

int CopyWhole(int from, int to) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t at = 0;
    for (;;) {
        const long long n = ReadAt(from, buffer.data(), buffer.size(), at);
        if (n < 0) return errno;
        if (n == 0) break;
        for (long long done = 0; done < n;) {
            const long long w = WriteAt(to, buffer.data() + done, std::size_t(n - done), at + std::uint64_t(done));
            // A write of nothing is reported as a full disk, or the loop would never end.
            if (w <= 0) return w < 0 ? errno : ENOSPC;
            done += w;
        }
        at += std::uint64_t(n);
    }
    if (const int error = CutFile(to, at)) return error;
    return SyncFile(to);
}

}  // namespace pixvane
