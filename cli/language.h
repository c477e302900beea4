#pragma once

namespace kestrova::flash {

// The flasher speaks German when the system locale's language is German (on Unix LC_ALL,
// LC_MESSAGES or LANG) and English otherwise. Its own texts are written in English and the
// shared core's (file, HEX, port texts, as the window shows them) in German, so one translation
// from the program's resources makes every text one language. Installs that translation and
// routes the core's texts through Qt's translator; call once, after the QCoreApplication is
// made and before any text is.
void installTranslations();

}  // namespace kestrova::flash
