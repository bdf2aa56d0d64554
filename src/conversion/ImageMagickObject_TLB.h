// The conversion service: runs an argument list in the syntax of
// ImageMagick's convert command (input file, options, output file) through
// the library's own convert-command parser, in process.
#pragma once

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
    TMagickImage() = default;  // connects on the first Convert
    ~TMagickImage() override;
    TMagickImage(const TMagickImage&) = delete;
    TMagickImage& operator=(const TMagickImage&) = delete;

    void Convert(const TArgumentList& arguments) override;
    bool Connected() const { return connected_; }

    // The list as the library is given it: a "-dither" with no method after
    // it gets the library's default method, as older versions took it.
    static TArgumentList LibraryArguments(const TArgumentList& arguments);

private:
    void Connect();
    bool connected_ = false;
};

}  // namespace pixvane
