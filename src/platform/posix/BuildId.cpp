/*
 * Finds the GNU build ID of the loaded module whose memory holds an address, or of the main
 * program for a null one, as lowercase hex. dl_iterate_phdr hands the modules to the lambda until
 * it returns nonzero; the lambda picks the module by its PT_LOAD ranges, walks its notes and
 * leaves the result in Search. The result is empty when no module or note matches.
 */
#include "platform/BuildId.h"

#include <link.h>

#include <cstring>

namespace pixvane {

std::string BuildId(const void* address) {
    struct Search {
        const void* address;
        std::string id;
    } search{address, ""};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            bool holds = s->address == nullptr && (!info->dlpi_name || !*info->dlpi_name);
            for (int i = 0; !holds && s->address && i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                const auto start = info->dlpi_addr + ph.p_vaddr;
                const auto at = reinterpret_cast<ElfW(Addr)>(s->address);
                holds = ph.p_type == PT_LOAD && at >= start && at < start + ph.p_memsz;
            }
            if (!holds) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_NOTE) continue;
                const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
                const auto* end = p + ph.p_memsz;
                while (p + sizeof(ElfW(Nhdr)) <= end) {
                    const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
                    const unsigned char* name = p + sizeof(ElfW(Nhdr));
                    // Name and descriptor are padded to 4 bytes: a size of 5 takes 8.
                    const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
                    // A note reaching past its segment ends the walk of that segment only.
                    if (desc + note->n_descsz > end) break;
                    if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                        static const char hex[] = "0123456789abcdef";
                        for (unsigned k = 0; k < note->n_descsz; ++k) {
                            s->id += hex[desc[k] >> 4];
                            s->id += hex[desc[k] & 15];
                        }
                        return 1;
                    }
                    p = desc + ((note->n_descsz + 3) & ~3u);
                }
            }
            // The right module was searched, so the iteration stops even without an ID.
            return 1;
        },
        &search);
    return search.id;
}

}  // namespace pixvane
