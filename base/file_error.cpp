/*
 * Turns errno values and Windows system error codes into German texts for users, each passed
 * through translate under the "firmware" context. It also builds whole file messages that put a
 * path and such a reason into one sentence. windowsErrorText maps each code it knows onto an errno
 * value and reuses errnoText, so a failure reads the same whichever system reported it. Codes
 * without a mapping fall back to "Systemfehler" followed by the number. fileMessage picks one
 * sentence per FileFailure, and noFirmwareMessage fills in a fixed reason.
 */
#include "base/file_error.h"

#include <cerrno>

#include "base/translate.h"

namespace kestrova {

// The texts follow a colon, so they start in lower case unless the first word is a noun.
std::string errnoText(int err) {
    // Several errno values share one text (EACCES and EPERM, EMFILE and ENFILE, ENODEV and ENXIO).
    // Any value not listed, including a negative one, falls to the default and shows its own
    // number.
    switch (err) {
        case 0:
            return translate("firmware", "kein Fehler");
        case ENOENT:
            return translate("firmware", "Datei oder Ordner nicht gefunden");
        case EACCES:
        case EPERM:
            return translate("firmware", "Zugriff verweigert");
        case EISDIR:
            return translate("firmware", "ist ein Ordner");
        case ENOTDIR:
            return translate("firmware", "ein Teil des Pfades ist kein Ordner");
        case ENAMETOOLONG:
            return translate("firmware", "Dateiname zu lang");
        case ELOOP:
            return translate("firmware", "zu viele symbolische Verknüpfungen");
        case EROFS:
            return translate("firmware", "Dateisystem ist schreibgeschützt");
        case ENOSPC:
            return translate("firmware", "kein Platz mehr auf dem Datenträger");
#ifdef EDQUOT  // not every C library has it (Windows has no disk quotas in errno)
        case EDQUOT:
            return translate("firmware", "Speicherkontingent erschöpft");
#endif
        case EFBIG:
            return translate("firmware", "Datei zu groß");
        case EIO:
            return translate("firmware", "Ein-/Ausgabefehler");
        case EMFILE:
        case ENFILE:
            return translate("firmware", "zu viele offene Dateien");
        case ETXTBSY:
            return translate("firmware", "Datei ist in Benutzung");
        case EBUSY:
            return translate("firmware", "Schnittstelle wird bereits verwendet");
        case ENOMEM:
            return translate("firmware", "nicht genug Speicher");
        case ENODEV:
        case ENXIO:
            return translate("firmware", "Gerät nicht vorhanden");
        case EAGAIN:
            return translate("firmware", "vorübergehend nicht verfügbar");
        case EINVAL:
            // EINVAL gets the wording of an unsupported setting; windowsErrorText also sends
            // ERROR_NOT_SUPPORTED and ERROR_INVALID_PARAMETER here.
            return translate("firmware", "Einstellung wird nicht unterstützt");
        case EBADF:
            return translate("firmware", "Ungültiges Handle");
        case ETIMEDOUT:
            return translate("firmware", "Zeitüberschreitung");
        case ENOTTY:
            return translate("firmware", "keine serielle Schnittstelle");
        case EINTR:
            return translate("firmware", "Vorgang unterbrochen");
        case EPIPE:
            return translate("firmware", "das lesende Programm ist beendet");
        default:
            // The number is inserted for %1 after the sentence is translated, so a translation may
            // place it anywhere; for example, err 999 gives "Systemfehler 999".
            return fillIn(translate("firmware", "Systemfehler %1"), {std::to_string(err)});
    }
}

// Each listed code is reduced to an errno value and worded by errnoText; for example, 112 becomes
// ENOSPC and reads "kein Platz mehr auf dem Datenträger". The literal numbers need no windows.h,
// which this file does not include.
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
        // An aborted Windows operation is worded as an interrupted one through EINTR.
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
        case 1617:  // ERROR_DEVICE_REMOVED
            return errnoText(ENODEV);
        // Unlisted codes show the Windows number itself, not an errno value, printed unsigned; for
        // example, code 7 gives "Systemfehler 7".
        default:
            return fillIn(translate("firmware", "Systemfehler %1"), {std::to_string(code)});
    }
}

// Each FileFailure value has its own complete sentence, with %1 for the path and %2 for the
// reason. fillIn replaces both in one pass, so a path that contains "%2" is kept literally.
std::string fileMessage(const std::string& path, FileFailure failure, const std::string& reason) {
    switch (failure) {
        case FileFailure::Open:
            return fillIn(translate("firmware", "Datei „%1“ kann nicht geöffnet werden: %2"),
                          {path, reason});
        case FileFailure::Read:
            return fillIn(translate("firmware", "Datei „%1“ kann nicht gelesen werden: %2"),
                          {path, reason});
        case FileFailure::Write:
            return fillIn(translate("firmware", "Datei „%1“ kann nicht geschrieben werden: %2"),
                          {path, reason});
        case FileFailure::Incomplete:
            return fillIn(translate("firmware", "Datei „%1“ ist unvollständig: %2"),
                          {path, reason});
        case FileFailure::NoFirmware:
            return fillIn(translate("firmware", "Datei „%1“ enthält keine Firmware: %2"),
                          {path, reason});
        case FileFailure::BeyondDevice:
            return fillIn(
                translate("firmware", "Datei „%1“ ist größer als der Speicher des Geräts: %2"),
                {path, reason});
    }
    // Reached only for a value outside the listed enumerators, which then yields an empty message.
    return {};
}

std::string noFirmwareMessage(const std::string& path) {
    // The reason "keine Daten" is translated on its own and then inserted as %2 into the
    // translated sentence.
    return fileMessage(path, FileFailure::NoFirmware, translate("firmware", "keine Daten"));
}

}  // namespace kestrova
