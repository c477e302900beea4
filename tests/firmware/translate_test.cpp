#include "base/translate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/file_error.h"

namespace kestrova {
namespace {

TEST(FillIn, PutsEachArgumentInItsPlaceOnce) {
    const struct {
        const char* text;
        std::initializer_list<std::string> arguments;
        const char* expected;
    } cases[] = {
        {"Datei „%1“ kann nicht geöffnet werden: %2",
         {"a.rom", "Zugriff verweigert"},
         "Datei „a.rom“ kann nicht geöffnet werden: Zugriff verweigert"},
        // A translation may put the parts in another order, and use one twice.
        {"%2 before %1, %2 again", {"one", "two"}, "two before one, two again"},
        // An argument's own placeholders stay as they are.
        {"%1 and %2", {"%2", "x"}, "%2 and x"},
        // Placeholders without an argument, a lone percent sign and "%0" are kept.
        {"%1 %3 100 % %0 %", {"a"}, "a %3 100 % %0 %"},
        {"%9", {"1", "2", "3", "4", "5", "6", "7", "8", "nine"}, "nine"},
        // "%10" is the first argument followed by a zero.
        {"%10", {"x"}, "x0"},
        {"", {"unused"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fillIn(c.text, c.arguments), c.expected) << c.text;
}

std::string taggedEnglish(const char* context, const char* source) {
    return std::string(context) + ":" +
           (std::string(source) == "Zugriff verweigert" ? "access denied" : std::string(source));
}

// Without a translate function the texts are the source (the window's German); with one every
// text goes through it, also the ones made from parts.
TEST(Translate, SourceUntilAFunctionIsInstalled) {
    EXPECT_EQ(translate("firmware", "Zugriff verweigert"), "Zugriff verweigert");
    EXPECT_EQ(errnoText(EACCES), "Zugriff verweigert");
    setTranslateFunction(&taggedEnglish);
    EXPECT_EQ(translate("firmware", "Zugriff verweigert"), "firmware:access denied");
    EXPECT_EQ(fileMessage("a.rom", FileFailure::Open, errnoText(EACCES)),
              "firmware:Datei „a.rom“ kann nicht geöffnet werden: firmware:access denied");
    setTranslateFunction(nullptr);
    EXPECT_EQ(errnoText(EACCES), "Zugriff verweigert");
}

}  // namespace
}  // namespace kestrova
