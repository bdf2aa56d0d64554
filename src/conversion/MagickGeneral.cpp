/*
 * Turns a fixed table of image formats into the filter text of a file dialog. BuildFilter walks
 * the table in its own order and uses HasMode to keep the rows whose mode string holds the wanted
 * letter. LowerAscii makes each kept name into a file pattern. The resulting "label|pattern"
 * entries are collected first and joined with "|" at the end. The table is constant and nothing
 * else is shared, so calls do not depend on one another.
 */
#include "conversion/MagickGeneral.h"

#include <cstring>
#include <vector>


namespace pixvane {

// The row order here is the order of the dialog's entries. The size is also written in the header
// and both must change with the rows: one row too many does not compile, while one too few leaves
// a last row of null pointers, which HasMode would hand to strchr. A name serves as exactly one
// extension, so a format with two spellings has two rows, as JPEG and JPG do. No description may
// contain "|", since that character separates the parts of the filter.
const std::array<TFilterItemType, 102> FilterItems{{
    {"ART", "R", "PFS: 1st Publisher"},
    {"AVI", "R", "Microsoft Audio/Visual Interleaved"},
    {"AVS", "RW", "AVS X image"},
    {"BMP", "RW", "Microsoft Windows bitmap"},
    {"CGM", "R", "Computer Graphics Metafile"},
    {"CMYK", "RW", "Raw cyan, magenta, yellow, and black samples"},
    {"CUT", "R", "DR Halo"},
    {"DCM", "R", "Digital Imaging and Communications in Medicine (DICOM) image"},
    {"DCX", "RW", "ZSoft IBM PC multi-page Paintbrush image"},
    {"DIB", "RW", "Microsoft Windows Device Independent Bitmap"},
    {"DPX", "RW", "Digital Moving Picture Exchange"},
    {"EMF", "R", "Microsoft Enhanced Metafile (32-bit)"},
    {"EPDF", "RW", "Encapsulated Portable Document Format"},
    {"EPI", "RW", "Adobe Encapsulated PostScript Interchange format"},
    {"EPS", "RW", "Adobe Encapsulated PostScript"},
    {"EPS2", "W", "Adobe Level II Encapsulated PostScript"},
    {"EPS3", "W", "Adobe Level III Encapsulated PostScript"},
    {"EPSF", "RW", "Adobe Encapsulated PostScript"},
    {"EPSI", "RW", "Adobe Encapsulated PostScript Interchange format"},
    {"EPT", "RW", "Adobe Encapsulated PostScript Interchange format with TIFF preview"},
    {"FAX", "RW", "Group 3 TIFF"},
    {"FIG", "R", "FIG graphics format"},
    {"FITS", "RW", "Flexible Image Transport System"},
    {"FPX", "RW", "FlashPix Format"},
    {"GIF", "RW", "CompuServe Graphics Interchange Format"},
    {"GPLT", "R", "Gnuplot plot files"},
    {"GRAY", "RW", "Raw gray samples"},
    {"HPGL", "R", "HP-GL plotter language"},
    {"HTML", "RW", "Hypertext Markup Language"},
    {"HTM", "RW", "Hypertext Markup Language"},
    {"ICO", "R", "Microsoft icon"},
    {"JBIG", "RW", "Joint Bi-level Image experts Group file interchange format"},
    {"JNG", "RW", "Multiple-image Network Graphics"},
    {"JP2", "RW", "JPEG-2000 JP2 File Format Syntax"},
    {"JPC", "RW", "JPEG-2000 Code Stream Syntax"},
    {"JPEG", "RW", "Joint Photographic Experts Group JFIF format"},
    {"JPG", "RW", "Joint Photographic Experts Group JFIF format"},
    {"MAN", "R", "Unix reference manual pages"},
    {"MAT", "R", "MATLAB image format"},
    {"MIFF", "RW", "Magick image file format"},
    {"MONO", "RW", "Bi-level bitmap in least-significant-byte first order"},
    {"MNG", "RW", "JPEG Network Graphics"},
    {"MPEG", "RW", "Motion Picture Experts Group file interchange format (version 1)"},
    {"MPG", "RW", "Motion Picture Experts Group file interchange format (version 1)"},
    {"M2V", "RW", "Motion Picture Experts Group file interchange format (version 2)"},
    {"MPC", "RW", "Magick Persistent Cache image file format"},
    {"MSL", "RW", "Magick Scripting Language"},
    {"MTV", "RW", "MTV Raytracing image format"},
    {"MVG", "RW", "Magick Vector Graphics"},
    {"OTB", "RW", "On-the-air Bitmap"},
    {"P7", "RW", "Xv Visual Schnauzer thumbnail format"},
    {"PALM", "RW", "Palm pixmap"},
    {"PBM", "RW", "Portable bitmap format (black and white)"},
    {"PCD", "RW", "Photo CD"},
    {"PCDS", "RW", "Photo CD"},
    {"PCL", "W", "HP Page Control Language"},
    {"PCX", "RW", "ZSoft IBM PC Paintbrush file"},
    {"PDB", "RW", "Palm Database ImageViewer Format"},
    {"PDF", "RW", "Portable Document Format"},
    {"PFA", "R", "Postscript Type 1 font (ASCII)"},
    {"PFB", "R", "Postscript Type 1 font (binary)"},
    {"PGM", "RW", "Portable graymap format (gray scale)"},
    {"PICON", "RW", "Personal Icon"},
    {"PICT", "RW", "Apple Macintosh QuickDraw/PICT file"},
    {"PIX", "R", "Alias/Wavefront RLE image format"},
    {"PNG", "RW", "Portable Network Graphics"},
    {"PNM", "RW", "Portable anymap"},
    {"PPM", "RW", "Portable pixmap format (color)"},
    {"PS", "RW", "Adobe PostScript file"},
    {"PS2", "RW", "Adobe Level II PostScript file"},
    {"PS3", "RW", "Adobe Level III PostScript file"},
    {"PSD", "RW", "Adobe Photoshop bitmap file"},
    {"PTIF", "RW", "Pyramid encoded TIFF"},
    {"PWP", "R", "Seattle File Works multi-image file"},
    {"RAD", "R", "Radiance image file"},
    {"RGB", "RW", "Raw red, green, and blue samples"},
    {"RGBA", "RW", "Raw red, green, blue, and matte samples"},
    {"RLA", "R", "Alias/Wavefront image file"},
    {"RLE", "R", "Utah Run length encoded image file"},
    {"SCT", "R", "Scitex Continuous Tone Picture"},
    {"SFW", "R", "Seattle File Works image"},
    {"SGI", "RW", "Irix RGB image"},
    {"SHTML", "W", "Hypertext Markup Language client-side image map"},
    {"SUN", "RW", "SUN Rasterfile"},
    {"SVG", "RW", "Scalable Vector Graphics"},
    {"TGA", "RW", "Truevision Targa image"},
    {"TIFF", "RW", "Tagged Image File Format"},
    {"TIF", "RW", "Tagged Image File Format"},
    {"TIM", "R", "PSX TIM file"},
    {"TTF", "R", "TrueType font file"},
    {"TXT", "RW", "Raw text file"},
    {"UIL", "W", "X-Motif UIL table"},
    {"UYVY", "RW", "Interleaved YUV raw image"},
    {"VICAR", "RW", "VICAR rasterfile format"},
    {"VIFF", "RW", "Khoros Visualization Image File Format"},
    {"WBMP", "RW", "Wireless bitmap"},
    {"WMF", "RW", "Windows Metafile"},
    {"WPG", "R", "Word Perfect Graphics File"},
    {"XBM", "RW", "X Windows system bitmap, black and white only"},
    {"XCF", "R", "GIMP image"},
    {"XPM", "RW", "X Windows system pixmap"},
    {"YUV", "RW", "CCIR 601 4:1:1"},
}};

namespace {

// Shifts only the letters A to Z and keeps every other character, so "EPS2" gives "eps2".
// Comparing ranges instead of calling tolower keeps the result independent of the locale. The text
// must not be null.
std::string LowerAscii(const char* text) {
    std::string result(text);
    // The loop works by reference, so the copy is changed in place.
    for (char& ch : result)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return result;
}

// The test for '\0' is needed because strchr also finds the terminating zero, so that a zero mode
// would otherwise match every row. The comparison is case-sensitive: 'r' matches nothing.
bool HasMode(const TFilterItemType& item, char mode) {
    return mode != '\0' && std::strchr(item.Mode, mode) != nullptr;
}

}  // namespace

// Each item holds a label and its pattern, already joined by "|". For 'R' two general entries come
// before the single formats; for 'W' the list starts at the first writable row, giving "(*.avs)
// AVS X image|*.avs".
std::string BuildFilter(char mode) {
    std::vector<std::string> items;
    // Only reading gets the combined entry and the one for all files; a filter for writing offers
    // single formats alone.
    if (mode == 'R') {
        std::string patterns;
        for (const auto& item : FilterItems)
            if (HasMode(item, mode)) patterns += "*." + LowerAscii(item.Name) + ";";
        // The patterns of one entry are separated by ";", so this one begins "*.art;*.avi;*.avs;"
        // and matches every readable format at once.
        items.push_back("ImageMagick Files|" + patterns);
        items.push_back("All Files (*.*)|*.*");
    }
    // A row with mode "RW" passes for either letter, so it appears in both filters.
    for (const auto& item : FilterItems) {
        if (!HasMode(item, mode)) continue;
        // The same pattern is used twice, in the label the user sees and in the part that selects
        // files, so the two cannot differ.
        const std::string pattern = "*." + LowerAscii(item.Name);
        items.push_back("(" + pattern + ") " + item.Description + "|" + pattern);
    }
    std::string filter;
    // The separator goes before every item but the first, so the text neither starts nor ends with
    // an extra "|". With no items, as for an unknown mode, the result stays empty.
    for (std::size_t i = 0; i < items.size(); ++i) filter += (i ? "|" : "") + items[i];
    return filter;
}

}  // namespace pixvane
