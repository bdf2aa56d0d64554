// The conversion service: runs an argument list in the syntax of
// ImageMagick's convert command (input file, options, output file) through
// the library's own convert-command parser, in process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "magick/ConvertCommand.h"

namespace pixvane {

class IMagickImage {
public:
    virtual ~IMagickImage() = default;
    // Converts the input into the output, in the format that the output's
    // extension names; returns once the output is written. The input is
    // recognised by its content; of a picture of several frames or pages
    // (not an icon) the first is read. Throws the library's own description
    // of a failure.
    virtual void Convert(const TArgumentList& arguments) = 0;
    // Announces the lists that are about to be converted, in order, all on
    // the same input, so that their work can start early and on every core.
    // Each Convert still writes its output and reports its failure when it
    // is called, in the order of the calls. Announcing is optional.
    virtual void Expect(const std::vector<TArgumentList>& lists) { (void)lists; }
    // Tells that lists on a file of these bytes are likely to come: the
    // file may be decoded now, ahead of them. Optional, like Expect.
    virtual void Prefetch(const std::string& file) { (void)file; }
    // Tells that `copy` was just written with the very bytes of `original`:
    // what was decoded of the one serves the other, while neither changes.
    // Optional, like Expect.
    virtual void Copied(const std::string& original, const std::string& copy) {
        (void)original;
        (void)copy;
    }
};

class TMagickImage : public IMagickImage {
public:
    // With reuseWork, announced lists share their work: the input is decoded
    // once and the options before "-resize" are applied once for all the
    // sizes that follow, on two threads. The results are byte for byte
    // those of each list on its own. PNG files written into scratchFolder
    // (the work folder) are left uncompressed: they are read once, soon.
    // With `unpackedWorkFiles`, every PNG file written there goes unpacked
    // (zlib's stored blocks): a run that reads each once and removes them.
    explicit TMagickImage(bool reuseWork = true, std::string scratchFolder = "", bool unpackedWorkFiles = false);
    ~TMagickImage() override;
    TMagickImage(const TMagickImage&) = delete;
    TMagickImage& operator=(const TMagickImage&) = delete;

    void Convert(const TArgumentList& arguments) override;
    void Expect(const std::vector<TArgumentList>& lists) override;
    void Prefetch(const std::string& file) override;
    void Copied(const std::string& original, const std::string& copy) override;

    static TArgumentList LibraryArguments(const TArgumentList& arguments) {
        return pixvane::LibraryArguments(arguments);
    }

private:
    class ContentKeys;
    TCommandSettings SettingsFor(const std::string& output) const;

    bool reuseWork_;
    std::string scratchFolder_;
    bool unpackedWorkFiles_;
    std::unique_ptr<ContentKeys> keys_;
    std::unique_ptr<class TRenditionPlan> plan_;
    std::unique_ptr<class TPrefetchedInput> prefetched_;
};

}  // namespace pixvane
