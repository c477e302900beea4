/*
 * Interprets a byte stream as a terminal would: feed splits it into UTF-8 characters, C0 controls
 * and escape sequences, put writes a character into the current grid with wrapping, and control
 * acts on CSI sequences. grid() picks the main or second grid by second_, and only the main one
 * keeps the rows scrolled off its top. A sequence or character cut off at the end of one feed
 * waits in pending_ and is joined to the front of the next.
 */
#include "tests/support/terminal_screen.h"

#include <algorithm>
#include <cstdlib>

namespace kestrova::testing {

TerminalScreen::TerminalScreen(int columns, int rows) : columns_(columns), rows_(rows) {
    mainGrid_ = blank();
    secondGrid_ = blank();
}

TerminalScreen::Grid TerminalScreen::blank() const {
    return Grid(static_cast<std::size_t>(rows_),
                std::vector<std::string>(static_cast<std::size_t>(columns_), " "));
}

std::vector<std::string> TerminalScreen::text(const Grid& grid) {
    std::vector<std::string> out;
    for (const auto& row : grid) {
        std::string line;
        for (const std::string& cell : row) line += cell;
        // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the line
        // becomes empty.
        line.erase(line.find_last_not_of(' ') + 1);
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> TerminalScreen::rows() const {
    return text(second_ ? secondGrid_ : mainGrid_);
}

std::vector<std::string> TerminalScreen::mainText() const {
    std::vector<std::string> out = scrollback_;
    for (const std::string& line : text(mainGrid_)) out.push_back(line);
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

void TerminalScreen::resize(int columns, int rows) {
    for (Grid* g : {&mainGrid_, &secondGrid_}) {
        g->resize(static_cast<std::size_t>(rows),
                  std::vector<std::string>(static_cast<std::size_t>(columns), " "));
        // The resize above only fills added rows; each kept row is widened or cut here.
        for (auto& row : *g) row.resize(static_cast<std::size_t>(columns), " ");
    }
    columns_ = columns;
    rows_ = rows;
    row_ = std::min(row_, rows_ - 1);
    // column_ may equal columns_, the position past the last column that put turns into a wrap.
    column_ = std::min(column_, columns_);
}

void TerminalScreen::lineFeed() {
    if (row_ + 1 < rows_) {
        ++row_;
        return;
    }
    Grid& g = grid();
    // Rows scrolled off the second screen are lost.
    if (!second_)
        scrollback_.push_back(text(Grid{g.front()}).front());
    g.erase(g.begin());
    g.push_back(std::vector<std::string>(static_cast<std::size_t>(columns_), " "));
}

void TerminalScreen::put(const std::string& character) {
    // The wrap waits for the next character: on 80 columns the 80th character sits in column 79
    // and leaves column_ at 80; the 81st goes to column 0 of the next row.
    if (column_ >= columns_) {
        ++wraps_;
        secondWraps_ += second_ ? 1 : 0;
        column_ = 0;
        lineFeed();
    }
    grid()[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)] = character;
    ++column_;
}

void TerminalScreen::eraseLine(int from, int to) {
    auto& row = grid()[static_cast<std::size_t>(row_)];
    for (int c = std::max(from, 0); c < std::min(to, columns_); ++c)
        row[static_cast<std::size_t>(c)] = " ";
}

void TerminalScreen::control(const std::string& params, char final) {
    const bool privateMode = !params.empty() && params[0] == '?';
    std::vector<int> n;
    // The test at <= size keeps a last, maybe empty, field: "" gives {0}, "5;" gives {5, 0},
    // "?1049" gives {1049}.
    for (std::size_t at = privateMode ? 1 : 0; at <= params.size();) {
        const std::size_t end = std::min(params.find(';', at), params.size());
        n.push_back(std::atoi(params.substr(at, end - at).c_str()));
        at = end + 1;
    }
    const int first = n.empty() ? 0 : n[0];
    // A missing or zero count moves by one.
    const int count = std::max(first, 1);
    if (privateMode) {
        // Entering saves the cursor and starts a blank second grid; leaving keeps its text in
        // lastSecond_ and restores the cursor, with the main grid untouched meanwhile.
        if (first == 1049 && final == 'h' && !second_) {
            savedRow_ = row_;
            savedColumn_ = column_;
            second_ = true;
            secondGrid_ = blank();
        } else if (first == 1049 && final == 'l' && second_) {
            lastSecond_ = rows();
            second_ = false;
            row_ = savedRow_;
            column_ = savedColumn_;
        }
        return;
    }
    switch (final) {
        case 'A':
            row_ = std::max(row_ - count, 0);
            break;
        case 'B':
            row_ = std::min(row_ + count, rows_ - 1);
            break;
        case 'C':
            column_ = std::min(column_ + count, columns_ - 1);
            break;
        case 'D':
            // From past the last column, the move counts from the last column.
            column_ = std::max(std::min(column_, columns_ - 1) - count, 0);
            break;
        case 'H':
        case 'f':
            // Positions are 1-based and clamped: "H" and "0;0H" go to the top left, "99;5H" on 24
            // rows to row 23, column 4.
            row_ = std::clamp((n.empty() ? 1 : std::max(n[0], 1)) - 1, 0, rows_ - 1);
            column_ = std::clamp((n.size() < 2 ? 1 : std::max(n[1], 1)) - 1, 0, columns_ - 1);
            break;
        case 'K':
            // 0 erases from the cursor to the end of the line, 1 from its start through the
            // cursor, any other value the whole line.
            eraseLine(first == 0 ? column_ : 0, first == 1 ? column_ + 1 : columns_);
            break;
        case 'J': {
            Grid& g = grid();
            // 2 blanks the whole screen and leaves the cursor; any other value erases from the
            // cursor to the end.
            if (first == 2) {
                g = blank();
                break;
            }
            eraseLine(column_, columns_);
            for (int r = row_ + 1; r < rows_; ++r)
                for (auto& cell : g[static_cast<std::size_t>(r)]) cell = " ";
            break;
        }
        default:  // colours and the rest: no change to the text
            break;
    }
}

void TerminalScreen::feed(const std::string& bytes) {
    std::string in = pending_ + bytes;
    pending_.clear();
    for (std::size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == 0x1b) {
            // A lone ESC at the end waits for the byte after it.
            if (i + 1 >= in.size()) {
                pending_ = in.substr(i);
                return;
            }
            if (in[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < in.size() && (in[end] < 0x40 || in[end] > 0x7e)) ++end;
                if (end >= in.size()) {
                    pending_ = in.substr(i);
                    return;
                }
                control(in.substr(i + 2, end - i - 2), in[end]);
                i = end + 1;
            } else {
                // ESC 7 and ESC 8 save and restore the cursor; any other two-byte escape is
                // dropped.
                if (in[i + 1] == '7') {
                    savedRow_ = row_;
                    savedColumn_ = column_;
                } else if (in[i + 1] == '8') {
                    row_ = savedRow_;
                    column_ = savedColumn_;
                }
                i += 2;
            }
        } else if (c == '\r') {
            column_ = 0;
            ++i;
        } else if (c == '\n') {
            lineFeed();
            ++i;
        } else if (c == '\b') {
            column_ = std::max(std::min(column_, columns_ - 1) - 1, 0);
            ++i;
        } else if (c == '\t') {
            // Tab stops every 8 columns, never past the last: column 3 goes to 8, column 77 of 80
            // to 79.
            column_ = std::min((column_ / 8 + 1) * 8, columns_ - 1);
            ++i;
        } else if (c < 0x20) {
            // Other control characters are skipped.
            ++i;
        } else {
            // The lead byte alone gives the length; continuation bytes are not checked.
            std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (i + length > in.size()) {
                pending_ = in.substr(i);
                return;
            }
            put(in.substr(i, length));
            i += length;
        }
    }
}

}  // namespace kestrova::testing
