/*
 * Measures, pads and cuts UTF-8 text by characters, counting each byte that is not a continuation
 * byte as one column. padded and leftCut build on columns and fitColumns. formatTable first finds
 * the widest entry of every column except the last across all rows, then pads and joins each row
 * and cuts the line when fit is set.
 */
#include "cli/text_fit.h"

#include <algorithm>

namespace kestrova::flash {

std::size_t columns(const std::string& text) {
    std::size_t n = 0;
    // A continuation byte has the form 10xxxxxx, so "é" stored as C3 A9 counts as one column.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string padded(std::string text, std::size_t width) {
    const std::size_t n = columns(text);
    if (n < width)
        text.append(width - n, ' ');
    return text;
}

std::string fitColumns(const std::string& text, std::size_t width) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // n counts lead bytes; reaching the lead byte after width of them cuts there, so width 2
        // turns "abc" into "ab".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == width)
            return text.substr(0, i);
    }
    return text;
}

std::string leftCut(const std::string& text, std::size_t width) {
    if (columns(text) <= width)
        return text;
    if (width <= 3)
        return fitColumns(text, width);
    std::size_t i = 0;
    // Drops one whole character at a time until the rest fits width - 3, leaving room for the
    // three dots.
    while (i < text.size() && columns(text.substr(i)) > width - 3) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return "..." + text.substr(i);
}

std::string formatTable(const std::vector<std::vector<std::string>>& rows, std::size_t fit) {
    std::vector<std::size_t> width;
    for (const auto& row : rows)
        for (std::size_t i = 0; i + 1 < row.size(); ++i) {
            width.resize(std::max(width.size(), i + 1));
            width[i] = std::max(width[i], columns(row[i]));
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i + 1 < row.size(); ++i)
            line += i + 2 < row.size() ? padded(row[i], width[i] + 1) : row[i];
        if (!row.empty() && !row.back().empty())
            line += "  " + row.back();
        out += (fit > 0 ? fitColumns(line, fit) : line) + "\n";
    }
    return out;
}

}  // namespace kestrova::flash
