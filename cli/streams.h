#pragma once

// Standard output and standard error as the run writes them. A stream that fails once (a
// reader that went away, a terminal that hung up) is written no more, and the run goes on
// without it; that standard output went is said once on standard error.

#include <cstdio>
#include <string>

namespace kestrova::flash {

class Streams {
  public:
    Streams(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

    void out(const std::string& text) { put(out_, text); }
    void err(const std::string& text) { put(err_, text); }
    std::FILE* outFile() const { return out_; }
    std::FILE* errFile() const { return err_; }
    bool outGone() const { return outGone_; }
    // Standard output was closed before the run: nothing goes there, and it is said once.
    void outputClosed();

  private:
    void put(std::FILE* stream, const std::string& text);

    std::FILE* out_;
    std::FILE* err_;
    bool outGone_ = false;
    bool errGone_ = false;
};

}  // namespace kestrova::flash
