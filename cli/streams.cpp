#include "cli/streams.h"

#include <cerrno>

#include "base/file_error.h"
#include "base/translate.h"

namespace kestrova::flash {

void Streams::put(std::FILE* stream, const std::string& text) {
    bool& gone = stream == out_ ? outGone_ : errGone_;
    if (gone)
        return;
    if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0)
        return;
    // A reader that went away (SIGPIPE is ignored: EPIPE here) or a terminal that hung up.
    gone = true;
    if (stream == out_)
        put(err_, "kestrova-flash: " +
                      fillIn(translate("flasher", "standard output is gone (%1); the run goes on"),
                             {errnoText(errno)}) +
                      "\n");
}

void Streams::outputClosed() {
    outGone_ = true;
    put(err_, "kestrova-flash: " +
                  translate("flasher", "standard output is closed; the run goes on") + "\n");
}

}  // namespace kestrova::flash
