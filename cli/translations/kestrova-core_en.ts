<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="de">
<context>
    <name>firmware</name>
    <message>
        <source>kein Fehler</source>
        <translation>no error</translation>
    </message>
    <message>
        <source>Datei oder Ordner nicht gefunden</source>
        <translation>no such file or folder</translation>
    </message>
    <message>
        <source>Zugriff verweigert</source>
        <translation>access denied</translation>
    </message>
    <message>
        <source>ist ein Ordner</source>
        <translation>is a folder</translation>
    </message>
    <message>
        <source>ein Teil des Pfades ist kein Ordner</source>
        <translation>a part of the path is not a folder</translation>
    </message>
    <message>
        <source>Dateiname zu lang</source>
        <translation>file name too long</translation>
    </message>
    <message>
        <source>zu viele symbolische Verknüpfungen</source>
        <translation>too many symbolic links</translation>
    </message>
    <message>
        <source>Dateisystem ist schreibgeschützt</source>
        <translation>the file system is read-only</translation>
    </message>
    <message>
        <source>kein Platz mehr auf dem Datenträger</source>
        <translation>no space left on the disk</translation>
    </message>
    <message>
        <source>Speicherkontingent erschöpft</source>
        <translation>disk quota exceeded</translation>
    </message>
    <message>
        <source>Datei zu groß</source>
        <translation>file too large</translation>
    </message>
    <message>
        <source>Ein-/Ausgabefehler</source>
        <translation>input/output error</translation>
    </message>
    <message>
        <source>zu viele offene Dateien</source>
        <translation>too many open files</translation>
    </message>
    <message>
        <source>Datei ist in Benutzung</source>
        <translation>file is in use</translation>
    </message>
    <message>
        <source>Schnittstelle wird bereits verwendet</source>
        <translation>port already in use</translation>
    </message>
    <message>
        <source>nicht genug Speicher</source>
        <translation>not enough memory</translation>
    </message>
    <message>
        <source>Gerät nicht vorhanden</source>
        <translation>no such device</translation>
    </message>
    <message>
        <source>vorübergehend nicht verfügbar</source>
        <translation>temporarily unavailable</translation>
    </message>
    <message>
        <source>Einstellung wird nicht unterstützt</source>
        <translation>setting not supported</translation>
    </message>
    <message>
        <source>Ungültiges Handle</source>
        <translation>invalid handle</translation>
    </message>
    <message>
        <source>Zeitüberschreitung</source>
        <translation>timed out</translation>
    </message>
    <message>
        <source>keine serielle Schnittstelle</source>
        <translation>not a serial port</translation>
    </message>
    <message>
        <source>Vorgang unterbrochen</source>
        <translation>operation interrupted</translation>
    </message>
    <message>
        <source>Systemfehler %1</source>
        <translation>system error %1</translation>
    </message>
    <message>
        <source>Datei „%1“ kann nicht geöffnet werden: %2</source>
        <translation>cannot open the file %1: %2</translation>
    </message>
    <message>
        <source>Datei „%1“ kann nicht gelesen werden: %2</source>
        <translation>cannot read the file %1: %2</translation>
    </message>
    <message>
        <source>Datei „%1“ kann nicht geschrieben werden: %2</source>
        <translation>cannot write the file %1: %2</translation>
    </message>
    <message>
        <source>Datei „%1“ ist unvollständig: %2</source>
        <translation>the file %1 is incomplete: %2</translation>
    </message>
    <message>
        <source>Datei „%1“ enthält keine Firmware: %2</source>
        <translation>the file %1 holds no firmware: %2</translation>
    </message>
    <message>
        <source>Datei „%1“ ist größer als der Speicher des Geräts: %2</source>
        <translation>the file %1 is larger than the device&apos;s memory: %2</translation>
    </message>
    <message>
        <source>keine Daten</source>
        <translation>no data</translation>
    </message>
    <message>
        <source>Zeile ist kein Intel Hex</source>
        <translation>the line is not Intel HEX</translation>
    </message>
    <message>
        <source>ungültiges Zeichen in Datei</source>
        <translation>invalid character in the file</translation>
    </message>
    <message>
        <source>Zeilenlänge stimmt nicht</source>
        <translation>wrong line length</translation>
    </message>
    <message>
        <source>Checksumme stimmt nicht</source>
        <translation>wrong checksum</translation>
    </message>
    <message>
        <source>weitere Zeilen nach Ende-Markierung</source>
        <translation>more lines after the end-of-file record</translation>
    </message>
    <message>
        <source>Ende-Markierung fehlerhaft</source>
        <translation>bad end-of-file record</translation>
    </message>
    <message>
        <source>Zeile mit Typ 04 ist fehlerhaft</source>
        <translation>bad type 04 record</translation>
    </message>
    <message>
        <source>Datentyp %1 wird nicht unterstützt</source>
        <translation>record type %1 is not supported</translation>
    </message>
    <message>
        <source>der Schlüssel ist leer</source>
        <translation>the key is empty</translation>
    </message>
    <message>
        <source>der Schlüssel ist länger als 255 Zeichen (%1)</source>
        <translation>the key is longer than 255 characters (%1)</translation>
    </message>
    <message>
        <source>Länge von %1 Byte ist kein Vielfaches von 512</source>
        <translation>its length of %1 byte is not a multiple of 512</translation>
    </message>
    <message>
        <source>Länge von %1 Bytes ist kein Vielfaches von 512</source>
        <translation>its length of %1 bytes is not a multiple of 512</translation>
    </message>
    <message>
        <source>mit %1 Bytes größer als der ROM-Puffer (%2 Bytes)</source>
        <translation>at %1 bytes larger than the ROM buffer (%2 bytes)</translation>
    </message>
    <message>
        <source>%1 Bytes, das Gerät nimmt nur die ersten %2 Bytes (%3 Blöcke) auf</source>
        <translation>%1 bytes, the device takes only the first %2 bytes (%3 blocks)</translation>
    </message>
    <message>
        <source>die Ende-Markierung fehlt</source>
        <translation>the end-of-file record is missing</translation>
    </message>
    <message>
        <source>das lesende Programm ist beendet</source>
        <translation>the reading program has ended</translation>
    </message>
    <message>
        <source>keine gewöhnliche Datei</source>
        <translation>not a regular file</translation>
    </message>
</context>
<context>
    <name>serial</name>
    <message>
        <source>Port COM%1 lässt sich nicht öffnen: %2</source>
        <translation>cannot open port COM%1: %2</translation>
    </message>
    <message>
        <source>Port COM%1 (%2) lässt sich nicht öffnen: %3</source>
        <translation>cannot open port COM%1 (%2): %3</translation>
    </message>
    <message>
        <source>%1%2,%3 %</source>
        <translation>%1%2.%3 %</translation>
    </message>
    <message>
        <source>Port COM%1 läuft mit %2 statt %3 Baud (%4): die Übertragung kann mit diesem Adapter fehlschlagen.</source>
        <translation>port COM%1 runs at %2 instead of %3 baud (%4): the write may fail with this adapter.</translation>
    </message>
    <message>
        <source>Port COM%1 (%5) läuft mit %2 statt %3 Baud (%4): die Übertragung kann mit diesem Adapter fehlschlagen.</source>
        <translation>port COM%1 (%5) runs at %2 instead of %3 baud (%4): the write may fail with this adapter.</translation>
    </message>
    <message>
        <source>%1 (Benutzer zur Gruppe dialout hinzufügen)</source>
        <translation>%1 (add the user to the group dialout)</translation>
    </message>
    <message>
        <source>%1 (Gerät getrennt?)</source>
        <translation>%1 (device disconnected?)</translation>
    </message>
    <message>
        <source>%1 (von einem anderen Programm belegt?)</source>
        <translation>%1 (in use by another program?)</translation>
    </message>
    <message>
        <source>%1 (Adapter eingesteckt?)</source>
        <translation>%1 (is the adapter plugged in?)</translation>
    </message>
    <message>
        <source>kein Ordner</source>
        <translation>not a folder</translation>
    </message>
    <message>
        <source>ein Eintrag nennt kein Gerät</source>
        <translation>an entry names no device</translation>
    </message>
    <message>
        <source>Nummer von %1 liegt nicht in 1..99</source>
        <translation>the number of %1 is not in 1..99</translation>
    </message>
    <message>
        <source>%1 steht mehrfach darin</source>
        <translation>%1 is listed more than once</translation>
    </message>
    <message>
        <source>Nummer %1 ist mehrfach vergeben</source>
        <translation>number %1 is given more than once</translation>
    </message>
    <message>
        <source>KESTROVA_PORT_DIR nennt keinen lesbaren Ordner („%1“: %2); die Ports werden nach den seriellen Geräten des Rechners nummeriert.</source>
        <translation>KESTROVA_PORT_DIR names no readable folder (%1: %2); the ports are numbered by the machine&apos;s serial devices.</translation>
    </message>
    <message>
        <source>nicht lesbar</source>
        <translation>not readable</translation>
    </message>
    <message>
        <source>Gespeicherte Portnummern in „%1“ nicht verwendbar (%2); die Ports werden für diesen Lauf neu nummeriert, die Datei bleibt unverändert.</source>
        <translation>cannot use the stored port numbers in %1 (%2); the ports are numbered afresh for this run, the file stays as it is.</translation>
    </message>
    <message>
        <source>Portnummern lassen sich nicht in „%1“ speichern (%2); sie gelten nur bis zum Ende dieses Laufs.</source>
        <translation>cannot store the port numbers in %1 (%2); they hold only until this run ends.</translation>
    </message>
    <message>
        <source>keine Textdatei: sie enthält Bytes, die kein UTF-8-Text sind</source>
        <translation>not a text file: it holds bytes that are not UTF-8 text</translation>
    </message>
    <message>
        <source>kein gültiges INI-Format</source>
        <translation>not a valid INI format</translation>
    </message>
    <message>
        <source>Eintrag „size“ fehlt oder ist keine Zahl von 0 bis 99</source>
        <translation>the entry &quot;size&quot; is missing or not a number from 0 to 99</translation>
    </message>
    <message>
        <source>Eintrag %1 ist unvollständig</source>
        <translation>entry %1 is incomplete</translation>
    </message>
    <message>
        <source>Datei nicht beschreibbar</source>
        <translation>the file is not writable</translation>
    </message>
    <message>
        <source>leer</source>
        <translation>empty</translation>
    </message>
    <message>
        <source>COM%1 fehlt in der Liste: sie reicht nur bis COM99. Eine freie Nummer bis 99 gibt der Geräte-Manager: Anschlüsse (COM &amp; LPT), COM%1, Eigenschaften, Anschlusseinstellungen, Erweitert, COM-Anschlussnummer.</source>
        <translation>COM%1 is not in the list: it goes up to COM99 only. Device Manager gives the port a free number up to 99: Ports (COM &amp; LPT), COM%1, Properties, Port Settings, Advanced, COM Port Number.</translation>
    </message>
    <message>
        <source>Port COM%1 ist ein FTDI-Adapter: er hält Antworten bis zu %2 ms zurück (Latency Timer). Schneller geht es mit 1 ms: Geräte-Manager, Anschlüsse (COM &amp; LPT), COM%1, Eigenschaften, Anschlusseinstellungen, Erweitert, Latenz-Timer (ms) = 1.</source>
        <translation>Port COM%1 is an FTDI adapter: it holds back answers for up to %2 ms (latency timer). Writes are faster with 1 ms: Device Manager, Ports (COM &amp; LPT), COM%1, Properties, Port Settings, Advanced, Latency Timer (msec) = 1.</translation>
    </message>
</context>
</TS>
