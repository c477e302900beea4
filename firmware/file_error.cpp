#include "firmware/file_error.h"

#include <cerrno>

namespace kestrova {

std::string fileErrorReason(int err) {
    switch (err) {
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
        case EDQUOT:
            return "Speicherkontingent erschöpft";
        case EFBIG:
            return "Datei zu groß";
        case EIO:
            return "Ein-/Ausgabefehler";
        case EMFILE:
        case ENFILE:
            return "zu viele offene Dateien";
        case ETXTBSY:
        case EBUSY:
            return "Datei ist in Benutzung";
        case ENOMEM:
            return "nicht genug Speicher";
        default:
            return "Systemfehler " + std::to_string(err);
    }
}

std::string fileMessage(const std::string& path, const std::string& what,
                        const std::string& reason) {
    return "Datei „" + path + "“ " + what + ": " + reason;
}

}  // namespace kestrova
