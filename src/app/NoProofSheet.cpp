// The commands' program draws no proof sheet: a command with --sheet goes
// to the window's program before it gets here (see main).
#include <stdexcept>

#include "formats/ProofSheet.h"

namespace pixvane {

namespace {
[[noreturn]] void Absent() { throw std::runtime_error("proof sheets are drawn by pixvane-window"); }
}  // namespace

QString ProofSheetFormat(const std::string&) { Absent(); }

QByteArray DrawProofSheet(const std::vector<TDrawnImage>&, const std::vector<std::string>&, const QString&, std::size_t*) {
    Absent();
}

}  // namespace pixvane
