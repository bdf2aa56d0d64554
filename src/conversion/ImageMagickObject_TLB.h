// The conversion service: runs an argument list in the syntax of
// ImageMagick's convert command (input file, options, output file) through
// the library's own convert-command parser, in process.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pixvane {

using TArgumentList = std::vector<std::string>;

class IMagickImage {
public:
    virtual ~IMagickImage() = default;
    // Converts the input into the output, in the format that the output's
    // extension names; returns once the output is written. The input is
    // recognised by its content. Throws the library's own description of a
    // failure.
    virtual void Convert(const TArgumentList& arguments) = 0;
};

class TMagickImage : public IMagickImage {
public:
    // With reuseWork, work shared by consecutive calls on the same input is
    // done once: the input (recognised by its content) is decoded once, and
    // the options before "-resize" are applied once for every size that
    // follows. The results are those of running each list on its own.
    explicit TMagickImage(bool reuseWork = true);
    ~TMagickImage() override;
    TMagickImage(const TMagickImage&) = delete;
    TMagickImage& operator=(const TMagickImage&) = delete;

    void Convert(const TArgumentList& arguments) override;
    bool Connected() const { return connected_; }

    // The list as the library is given it: a "-dither" with no method after
    // it gets the library's default method, as older versions took it.
    static TArgumentList LibraryArguments(const TArgumentList& arguments);

private:
    struct Reuse;
    void Connect();
    void ConvertReusing(const TArgumentList& arguments, std::size_t resize);
    std::string Prepared(const TArgumentList& before);

    bool connected_ = false;
    std::unique_ptr<Reuse> reuse_;
};

}  // namespace pixvane
