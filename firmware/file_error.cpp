#include "firmware/file_error.h"

#include <cerrno>

namespace kestrova {

// The texts follow a colon, so they start in lower case unless the first word is a noun.
std::string errnoText(int err) {
    switch (err) {
        case 0:
            return "kein Fehler";
        case ENOENT:
            return "Datei oder Ordner nicht gefunden";
        case EACCES:
        case EPERM:
            return "Zugriff verweigert";
        case EISDIR:
            return "ist ein Ordner";
        case ENOTDIR:
            return "ein Teil des Pfades ist kein Ordner";
        case ENAMETOOLONG:
            return "Dateiname zu lang";
        case ELOOP:
            return "zu viele symbolische Verknüpfungen";
        case EROFS:
            return "Dateisystem ist schreibgeschützt";
        case ENOSPC:
            return "kein Platz mehr auf dem Datenträger";
#ifdef EDQUOT  // not every C library has it (Windows has no disk quotas in errno)
        case EDQUOT:
            return "Speicherkontingent erschöpft";
#endif
        case EFBIG:
            return "Datei zu groß";
        case EIO:
            return "Ein-/Ausgabefehler";
        case EMFILE:
        case ENFILE:
            return "zu viele offene Dateien";
        case ETXTBSY:
            return "Datei ist in Benutzung";
        case EBUSY:
            return "Schnittstelle wird bereits verwendet";
        case ENOMEM:
            return "nicht genug Speicher";
        case ENODEV:
        case ENXIO:
            return "Gerät nicht vorhanden";
        case EAGAIN:
            return "vorübergehend nicht verfügbar";
        case EINVAL:
            return "Einstellung wird nicht unterstützt";
        case EBADF:
            return "Ungültiges Handle";
        case ETIMEDOUT:
            return "Zeitüberschreitung";
        case ENOTTY:
            return "keine serielle Schnittstelle";
        case EINTR:
            return "Vorgang unterbrochen";
        default:
            return "Systemfehler " + std::to_string(err);
    }
}

std::string fileMessage(const std::string& path, const std::string& what,
                        const std::string& reason) {
    return "Datei „" + path + "“ " + what + ": " + reason;
}

std::string noFirmwareMessage(const std::string& path) {
    return fileMessage(path, "enthält keine Firmware", "keine Daten");
}

}  // namespace kestrova
