#pragma once

#include <initializer_list>
#include <string>

namespace kestrova {

// Texts a person reads go through translate(context, source): it returns the source text (UTF-8)
// until a program installs a function that looks up a translation, as kestrova-flash does
// under a locale whose language differs from the source's. The core stays free of Qt; lupdate
// finds the calls by their name.
using TranslateFunction = std::string (*)(const char* context, const char* source);

// Installed once, before any text is made; nullptr: texts stay as written.
void setTranslateFunction(TranslateFunction function);

std::string translate(const char* context, const char* source);

// The text with %1 .. %9 replaced by the arguments, in one pass: a "%2" inside an argument stays
// as it is. A sentence is translated whole and gets its parts this way, so a translation may put
// them in another order.
std::string fillIn(const std::string& text, std::initializer_list<std::string> arguments);

}  // namespace kestrova
