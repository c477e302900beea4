/*
 * Holds one process-wide translation function and forwards texts through it, returning the source
 * unchanged while none is set; fillIn then places arguments into a translated sentence.
 */
#include "base/translate.h"

#include <atomic>

namespace kestrova {

namespace {

// Read by every thread that makes a text (the ports' event threads among them).
std::atomic<TranslateFunction> installed{nullptr};

}  // namespace

void setTranslateFunction(TranslateFunction function) {
    installed.store(function);
}

std::string translate(const char* context, const char* source) {
    // Loaded once per call, so a concurrent setTranslateFunction yields either the old function or
    // the new one.
    const TranslateFunction function = installed.load();
    return function ? function(context, source) : std::string(source);
}

std::string fillIn(const std::string& text, std::initializer_list<std::string> arguments) {
    const std::string* args = arguments.begin();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        // Only %1 to %9 with a matching argument are replaced. "%3" with two arguments, "%0" or a
        // trailing "%" is copied as it stands, and "%10" reads as %1 followed by "0".
        if (text[i] == '%' && next >= '1' && next <= '9' &&
            static_cast<std::size_t>(next - '1') < arguments.size()) {
            out += args[static_cast<std::size_t>(next - '1')];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace kestrova
