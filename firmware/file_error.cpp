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

std::string windowsErrorText(uint32_t code) {
    // The codes as winerror.h defines them.
    switch (code) {
        case 0:  // ERROR_SUCCESS
            return errnoText(0);
        case 2:  // ERROR_FILE_NOT_FOUND
        case 3:  // ERROR_PATH_NOT_FOUND
            return errnoText(ENOENT);
        case 5:  // ERROR_ACCESS_DENIED
            return errnoText(EACCES);
        case 4:  // ERROR_TOO_MANY_OPEN_FILES
            return errnoText(EMFILE);
        case 6:  // ERROR_INVALID_HANDLE
            return errnoText(EBADF);
        case 8:   // ERROR_NOT_ENOUGH_MEMORY
        case 14:  // ERROR_OUTOFMEMORY
            return errnoText(ENOMEM);
        case 19:  // ERROR_WRITE_PROTECT
            return errnoText(EROFS);
        case 32:  // ERROR_SHARING_VIOLATION
        case 33:  // ERROR_LOCK_VIOLATION
            return errnoText(ETXTBSY);
        case 39:   // ERROR_HANDLE_DISK_FULL
        case 112:  // ERROR_DISK_FULL
            return errnoText(ENOSPC);
        case 206:  // ERROR_FILENAME_EXCED_RANGE
            return errnoText(ENAMETOOLONG);
        case 267:  // ERROR_DIRECTORY
            return errnoText(ENOTDIR);
        case 170:  // ERROR_BUSY
            return errnoText(EBUSY);
        case 1:  // ERROR_INVALID_FUNCTION: the handle is not a serial port
            return errnoText(ENOTTY);
        case 50:  // ERROR_NOT_SUPPORTED
        case 87:  // ERROR_INVALID_PARAMETER
            return errnoText(EINVAL);
        case 121:   // ERROR_SEM_TIMEOUT
        case 1460:  // ERROR_TIMEOUT
            return errnoText(ETIMEDOUT);
        case 995:  // ERROR_OPERATION_ABORTED
            return errnoText(EINTR);
        case 1816:  // ERROR_NOT_ENOUGH_QUOTA
            return errnoText(EAGAIN);
        case 22:    // ERROR_BAD_COMMAND: what a vanished USB adapter's driver answers
        case 31:    // ERROR_GEN_FAILURE
        case 1117:  // ERROR_IO_DEVICE
            return errnoText(EIO);
        case 21:    // ERROR_NOT_READY
        case 55:    // ERROR_DEV_NOT_EXIST
        case 433:   // ERROR_NO_SUCH_DEVICE
        case 1167:  // ERROR_DEVICE_NOT_CONNECTED
            return errnoText(ENODEV);
        default:
            return "Systemfehler " + std::to_string(code);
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
