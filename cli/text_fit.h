#pragma once

// Text fitted to a terminal's columns, for the live view and the summary: UTF-8 counted by
// characters, cut where a character begins.

#include <cstddef>
#include <string>
#include <vector>

namespace kestrova::flash {

// Columns a text takes: one per character, counting UTF-8 sequences once.
std::size_t columns(const std::string& text);
// The text with spaces after it up to width columns.
std::string padded(std::string text, std::size_t width);
// The text cut to at most width columns, never inside a character.
std::string fitColumns(const std::string& text, std::size_t width);
// A device path shortened from the left ("..." first), where /dev/serial/by-id/ paths repeat
// themselves.
std::string leftCut(const std::string& text, std::size_t width);

// Rows of columns, each column as wide as its widest entry; the last column, a free text such
// as an error, follows two spaces and only where it is not empty. fit > 0 cuts every line to
// that many columns (a terminal would wrap it).
std::string formatTable(const std::vector<std::vector<std::string>>& rows, std::size_t fit);

}  // namespace kestrova::flash
