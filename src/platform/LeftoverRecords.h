// The records of what a run makes outside its private folder, as they are
// kept in the folder's "records" file: one write each, so that a kill
// leaves a record whole or cut short, never another's bytes inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pixvane::leftovers {

// The marker: a file of this name in the private folder, holding this text,
// held by the run while it lives (locked; on Windows, open unshared).
constexpr char MarkerName[] = "lock";
constexpr char MarkerText[] = "pixvane private folder 1\n";
constexpr char RecordsName[] = "records";
// Beside the copy of a rewritten file's old bytes, the bytes it was being given.
constexpr char NewBytesSuffix[] = ".new";

enum class RecordType : char {
    Name = 'N',     // a staging name about to be created exclusively
    Staged = 'S',   // a staging file, by inode
    Journal = 'J',  // old bytes of a file rewritten in place (extra: the copy; group: the file's owner)
    Side = 'E',     // an export's new side file, by inode, in a group
    Finished = 'F',  // a group's export stands once its destination holds this inode
    Aside = 'A',     // an earlier export's side file (by inode) moved to `path` from `extra`
    Previous = 'P'   // `path` about to hold this inode in a group, its old bytes kept in `extra`
};

struct TRecord {
    RecordType type{};
    std::uint32_t group = 0;
    std::uint64_t device = 0, inode = 0;
    std::string path, extra;
};

std::string Encode(const TRecord& record);

// The records in `bytes`; a record cut short by a kill ends the list.
std::vector<TRecord> Decode(const std::string& bytes);

// Whether `target` holds what a rewrite from `oldBytes` to `newBytes` can
// leave when it stops: the new bytes up to some point and the old ones
// after it (the file as long as the longer of the old bytes and the point),
// or the new bytes whole. Anything else was written since.
bool LeftByTheRewrite(int target, int oldBytes, int newBytes);

// `count` letters and digits, chosen at random (the names of our files).
std::string RandomLetters(std::size_t count);

}  // namespace pixvane::leftovers
