#pragma once

// A small terminal as a program's output sees it: a grid of cells, a cursor, the scrollback of
// the main screen and the second screen that full-screen programs draw on. It understands what
// a progress view uses (carriage return, line feed, cursor movement and placement, erasing,
// the second screen) and ignores colours. Each character takes one cell; a character written
// past the last column wraps to the next line, and such wraps are counted.

#include <string>
#include <vector>

namespace kestrova::testing {

class TerminalScreen {
  public:
    TerminalScreen(int columns, int rows);

    void feed(const std::string& bytes);
    // A new size, as a terminal without reflow takes it: rows and columns cut or added.
    void resize(int columns, int rows);

    // The screen in use, one string per row, trailing blanks removed.
    std::vector<std::string> rows() const;
    // What a user scrolls through on the main screen: the scrollback and the main screen's
    // rows, trailing blank rows removed.
    std::vector<std::string> mainText() const;
    bool onSecondScreen() const { return second_; }
    // The second screen as it was when the program last left it.
    const std::vector<std::string>& lastSecondScreen() const { return lastSecond_; }
    // Characters that did not fit their line and wrapped: on either screen, on the second.
    int wraps() const { return wraps_; }
    int secondScreenWraps() const { return secondWraps_; }

  private:
    using Grid = std::vector<std::vector<std::string>>;
    Grid& grid() { return second_ ? secondGrid_ : mainGrid_; }
    static std::vector<std::string> text(const Grid& grid);
    void put(const std::string& character);
    void lineFeed();
    void control(const std::string& params, char final);
    void eraseLine(int from, int to);
    Grid blank() const;

    int columns_;
    int rows_;
    Grid mainGrid_;
    Grid secondGrid_;
    std::vector<std::string> scrollback_;
    std::vector<std::string> lastSecond_;
    bool second_ = false;
    int row_ = 0;
    int column_ = 0;
    int savedRow_ = 0;
    int savedColumn_ = 0;
    int wraps_ = 0;
    int secondWraps_ = 0;
    std::string pending_;  // an escape sequence or a UTF-8 character split between feeds
};

}  // namespace kestrova::testing
