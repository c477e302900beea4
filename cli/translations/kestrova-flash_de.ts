<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
<context>
    <name>QCommandLineParser</name>
    <message>
        <source>Unknown option &apos;%1&apos;.</source>
        <translation>Unbekannte Option „%1“.</translation>
    </message>
    <message>
        <source>Unknown options: %1.</source>
        <translation>Unbekannte Optionen: %1.</translation>
    </message>
    <message>
        <source>Missing value after &apos;%1&apos;.</source>
        <translation>Fehlender Wert nach „%1“.</translation>
    </message>
    <message>
        <source>Unexpected value after &apos;%1&apos;.</source>
        <translation>Unerwarteter Wert nach „%1“.</translation>
    </message>
</context>
<context>
    <name>flasher</name>
    <message>
        <source>not a serial port the registry lists</source>
        <translation>kein serieller Port der Portliste</translation>
    </message>
    <message>
        <source>COM%1 and COM%2 are the same device (%3)</source>
        <translation>COM%1 und COM%2 sind dasselbe Gerät (%3)</translation>
    </message>
    <message>
        <source>stopping: the writes under way finish; Ctrl-C again cuts them</source>
        <translation>Abbruch: laufende Schreibvorgänge gehen zu Ende; ein weiteres Strg+C bricht sie ab</translation>
    </message>
    <message>
        <source>(see kestrova-flash --help)</source>
        <translation>(siehe kestrova-flash --help)</translation>
    </message>
    <message>
        <source>KESTROVA_PORT_DIR names no readable folder (%1)</source>
        <translation>KESTROVA_PORT_DIR nennt keinen lesbaren Ordner (%1)</translation>
    </message>
    <message>
        <source>%1, line %2: %3</source>
        <translation>Datei „%1“, Zeile %2: %3</translation>
    </message>
    <message>
        <source>the firmware file %1 has SHA-256 %2, not the expected %3</source>
        <translation>die Firmware-Datei „%1“ hat den SHA-256 %2, nicht den erwarteten %3</translation>
    </message>
    <message>
        <source>cannot install the stop handler: %1</source>
        <translation>die Behandlung von Strg+C lässt sich nicht einrichten: %1</translation>
    </message>
    <message>
        <source>usage: kestrova-flash [options] FIRMWARE [PORT ...]
       kestrova-flash --list

Writes FIRMWARE into Kestrova devices through their serial bootloader, on every PORT at once.
Each port is opened at 708923 baud 8N2 and waits for its device to be switched on; the device
greets, the write starts by itself and ends at &quot;FERTIG!&quot; and &quot;Bootloader Beendet!&quot;.

FIRMWARE  a ROM container (.rom, descrambled with --key) or an Intel HEX file (.hex); the two
          are told apart by content.
PORT      COM&lt;n&gt; as the window lists it, or a device path (/dev/ttyUSB0,
          /dev/serial/by-id/...).

options:
  --key KEY                 the device&apos;s key: every frame is scrambled with it, and a ROM
                            file read with it (default: the window&apos;s key)
  --match VID:PID[:SERIAL]  every USB adapter with that identity (repeatable)
  --all                     every port the registry lists, now and later
  --wait SECONDS            longest wait for a port to be there and its device&apos;s greeting
                            (default: a missing port fails at once, and no bound on the
                            greeting on a terminal, 60 s otherwise; 0: no bound; refused with
                            --loop)
  --timeout SECONDS         fail a device that falls silent during the write (default 5)
  --retries N               fail a device that asks for one block again more than N times
                            (default 3)
  --reset                   first send the reset command at 115200 baud, so a running device
                            restarts into its bootloader
  --loop                    production mode: after each device, wait for the next one on the
                            same port, until Ctrl-C; adapters plugged in later that match
                            --all or --match join. The first Ctrl-C takes no new device and
                            lets the writes under way finish; a second one cuts them
  --json                    one JSON object per line on standard output for every event and
                            every result, and nothing else there
  --log FILE                append the run&apos;s records to FILE (its start, each board&apos;s start
                            and result, its end), each on disk before the run goes on; a
                            result that does not get there counts as failed, and --loop then
                            takes no further device
  --tag KEY=VALUE           copied into every record (work order, operator, fixture;
                            repeatable)
  --expect-sha256 HASH      refuse a firmware file whose SHA-256 is another (exit 3)
  --list                    list the ports (number, device, USB identity, product, serial
                            number) and exit; with --json one JSON object per port
  -h, --help                this text
  --version                 the program&apos;s version

exit codes:
  0    every device finished (also after a Ctrl-C that let the writes finish)
  1    at least one device failed or timed out, or its result is not in the --log file
  2    usage error
  3    firmware file unreadable, invalid or not the expected one
  4    no port could be opened (not with --loop, whose exit code reports the boards)
  130  a write was cut (a second Ctrl-C, SIGTERM or SIGHUP)

environment:
  KESTROVA_PORT_DIR         a folder whose COM&lt;n&gt; entries are the ports (as for the window);
                            one that is no readable folder is a usage error
</source>
        <translation>Aufruf: kestrova-flash [Optionen] FIRMWARE [PORT ...]
        kestrova-flash --list

Schreibt FIRMWARE über den seriellen Bootloader in Kestrova-Geräte, auf allen PORTs zugleich.
Jeder Port wird mit 708923 Baud 8N2 geöffnet und wartet, bis sein Gerät eingeschaltet wird; das
Gerät meldet sich, das Schreiben beginnt von selbst und endet mit „FERTIG!“ und
„Bootloader Beendet!“.

FIRMWARE  ein ROM-Container (.rom, mit --key entschlüsselt) oder eine Intel-HEX-Datei (.hex);
          die beiden werden am Inhalt unterschieden.
PORT      COM&lt;n&gt;, wie das Fenster ihn anzeigt, oder ein Gerätepfad (/dev/ttyUSB0,
          /dev/serial/by-id/...).

Optionen:
  --key SCHLÜSSEL           der Schlüssel des Geräts: jeder Block wird damit verschlüsselt und
                            eine ROM-Datei damit gelesen (Vorgabe: der Schlüssel des Fensters)
  --match VID:PID[:SERIAL]  jeder USB-Adapter mit dieser Kennung (mehrfach möglich)
  --all                     jeder Port der Portliste, jetzt und später
  --wait SEKUNDEN           längste Wartezeit, bis ein Port da ist und sein Gerät sich meldet
                            (Vorgabe: ein fehlender Port scheitert sofort; auf einem Terminal
                            keine Grenze für die Meldung, sonst 60 s; 0: keine Grenze; mit
                            --loop abgelehnt)
  --timeout SEKUNDEN        ein Gerät, das beim Schreiben verstummt, scheitert (Vorgabe 5)
  --retries N               ein Gerät, das einen Block mehr als N-mal erneut anfordert,
                            scheitert (Vorgabe 3)
  --reset                   zuerst den Reset-Befehl mit 115200 Baud senden, damit ein laufendes
                            Gerät in seinen Bootloader neu startet
  --loop                    Produktionsbetrieb: nach jedem Gerät auf demselben Port auf das
                            nächste warten, bis Strg+C; später eingesteckte Adapter, die zu
                            --all oder --match passen, kommen hinzu. Das erste Strg+C nimmt
                            kein neues Gerät mehr an und lässt laufende Schreibvorgänge zu Ende
                            gehen; ein zweites bricht sie ab
  --json                    ein JSON-Objekt pro Zeile auf der Standardausgabe für jedes
                            Ereignis und jedes Ergebnis, und sonst nichts dort
  --log DATEI               die Einträge des Laufs an DATEI anhängen (sein Beginn, Beginn und
                            Ergebnis jedes Geräts, sein Ende), jeder auf dem Datenträger, bevor
                            der Lauf weitergeht; ein Ergebnis, das dort nicht ankommt, zählt als
                            fehlgeschlagen, und --loop nimmt dann kein weiteres Gerät an
  --tag NAME=WERT           in jeden Eintrag übernommen (Auftrag, Bediener, Prüfplatz; mehrfach
                            möglich)
  --expect-sha256 HASH      eine Firmware-Datei mit anderem SHA-256 ablehnen (Exit-Code 3)
  --list                    die Ports auflisten (Nummer, Gerät, USB-Kennung, Produkt,
                            Seriennummer) und beenden; mit --json ein JSON-Objekt pro Port
  -h, --help                dieser Text
  --version                 die Version des Programms

Exit-Codes:
  0    jedes Gerät ist fertig (auch nach einem Strg+C, das die Schreibvorgänge beenden ließ)
  1    mindestens ein Gerät ist gescheitert oder hat die Zeit überschritten, oder sein Ergebnis
       steht nicht in der --log-Datei
  2    Fehler im Aufruf
  3    Firmware-Datei nicht lesbar, ungültig oder nicht die erwartete
  4    kein Port ließ sich öffnen (nicht mit --loop, dessen Exit-Code die Platinen angibt)
  130  ein Schreibvorgang wurde abgebrochen (ein zweites Strg+C, SIGTERM oder SIGHUP)

Umgebung:
  KESTROVA_PORT_DIR         ein Ordner, dessen Einträge COM&lt;n&gt; die Ports sind (wie für das
                            Fenster); einer, der kein lesbarer Ordner ist, ist ein Aufruffehler
</translation>
    </message>
    <message>
        <source>--list takes no firmware or ports</source>
        <translation>--list nimmt weder Firmware noch Ports</translation>
    </message>
    <message>
        <source>no firmware file given</source>
        <translation>keine Firmware-Datei angegeben</translation>
    </message>
    <message>
        <source>not a port: %1 (COM1..COM%2 or a device path)</source>
        <translation>kein Port: %1 (COM1..COM%2 oder ein Gerätepfad)</translation>
    </message>
    <message>
        <source>--match needs VID:PID[:SERIAL] with 4 hex digits each, not %1</source>
        <translation>--match braucht VID:PID[:SERIAL] mit je 4 Hex-Ziffern, nicht %1</translation>
    </message>
    <message>
        <source>no port given (name ports, or use --match or --all)</source>
        <translation>kein Port angegeben (Ports nennen oder --match oder --all verwenden)</translation>
    </message>
    <message>
        <source>--key needs 1 to 255 characters</source>
        <translation>--key braucht 1 bis 255 Zeichen</translation>
    </message>
    <message>
        <source>--wait needs seconds from 0 to 86400</source>
        <translation>--wait braucht Sekunden von 0 bis 86400</translation>
    </message>
    <message>
        <source>--timeout needs seconds above 0, at most 86400</source>
        <translation>--timeout braucht Sekunden über 0, höchstens 86400</translation>
    </message>
    <message>
        <source>--retries needs a number from 0 to 1000</source>
        <translation>--retries braucht eine Zahl von 0 bis 1000</translation>
    </message>
    <message>
        <source>--log needs a file</source>
        <translation>--log braucht eine Datei</translation>
    </message>
    <message>
        <source>--expect-sha256 needs 64 hex digits</source>
        <translation>--expect-sha256 braucht 64 Hex-Ziffern</translation>
    </message>
    <message>
        <source>--tag needs KEY=VALUE, KEY of letters, digits, _ . -, not %1</source>
        <translation>--tag braucht NAME=WERT, NAME aus Buchstaben, Ziffern, _ . -, nicht %1</translation>
    </message>
    <message>
        <source>--tag %1 given twice</source>
        <translation>--tag %1 doppelt angegeben</translation>
    </message>
    <message>
        <source>%1 s</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1.%2 s</source>
        <translation>%1,%2 s</translation>
    </message>
    <message>
        <source>no greeting within %1</source>
        <translation>keine Meldung des Geräts innerhalb von %1</translation>
    </message>
    <message>
        <source>%1 (waited %2)</source>
        <translation>%1 (%2 gewartet)</translation>
    </message>
    <message>
        <source>no answer for %1 before the first block request</source>
        <translation>%1 lang keine Antwort, noch vor der ersten Blockanfrage</translation>
    </message>
    <message>
        <source>no answer for %1</source>
        <translation>%1 lang keine Antwort</translation>
    </message>
    <message>
        <source>the device hung up during the write</source>
        <translation>die Verbindung zum Gerät brach beim Schreiben ab</translation>
    </message>
    <message>
        <source>%1; last block asked for: %2</source>
        <translation>%1; zuletzt angeforderter Block: %2</translation>
    </message>
    <message>
        <source>%1 is not present</source>
        <translation>%1 ist nicht vorhanden</translation>
    </message>
    <message>
        <source>%1 now names %2, which COM%3 holds</source>
        <translation>%1 verweist jetzt auf %2, das COM%3 belegt</translation>
    </message>
    <message>
        <source>%1; not opened</source>
        <translation>%1; nicht geöffnet</translation>
    </message>
    <message>
        <source>waiting for the port</source>
        <translation>wartet auf den Port</translation>
    </message>
    <message>
        <source>interrupted</source>
        <translation>abgebrochen</translation>
    </message>
    <message>
        <source>stopping: the write finishes</source>
        <translation>Abbruch: der Schreibvorgang geht zu Ende</translation>
    </message>
    <message>
        <source>no device taken: the log file cannot be written</source>
        <translation>kein Gerät angenommen: die Protokolldatei kann nicht geschrieben werden</translation>
    </message>
    <message>
        <source>stopped while waiting for the port</source>
        <translation>abgebrochen beim Warten auf den Port</translation>
    </message>
    <message>
        <source>stopped before the device greeted</source>
        <translation>abgebrochen, bevor sich das Gerät meldete</translation>
    </message>
    <message>
        <source>the port vanished during the write</source>
        <translation>der Port verschwand beim Schreiben</translation>
    </message>
    <message>
        <source>the port vanished; waiting for it</source>
        <translation>der Port ist verschwunden; es wird auf ihn gewartet</translation>
    </message>
    <message>
        <source>device rejects block %1 (wrong key or line errors?)</source>
        <translation>Gerät weist Block %1 zurück (falscher Schlüssel oder Leitungsfehler?)</translation>
    </message>
    <message>
        <source>the device ended without &quot;FERTIG!&quot;</source>
        <translation>das Gerät endete ohne „FERTIG!“</translation>
    </message>
    <message>
        <source>waiting</source>
        <translation>wartet</translation>
    </message>
    <message>
        <source>writing</source>
        <translation>schreibt</translation>
    </message>
    <message>
        <source>done</source>
        <translation>fertig</translation>
    </message>
    <message>
        <source>failed</source>
        <translation>fehlgeschlagen</translation>
    </message>
    <message>
        <source>cannot open the log file %1: %2</source>
        <translation>Protokolldatei „%1“ kann nicht geöffnet werden: %2</translation>
    </message>
    <message>
        <source>cannot write the log file %1: %2</source>
        <translation>Protokolldatei „%1“ kann nicht geschrieben werden: %2</translation>
    </message>
    <message>
        <source>not in the log file: %1</source>
        <translation>nicht in der Protokolldatei: %1</translation>
    </message>
    <message>
        <source>%1 writing %2/%3 (%4 %, %5 retries)</source>
        <translation>%1 schreibt %2/%3 (%4 %, %5 Wiederholungen)</translation>
    </message>
    <message>
        <source>%1 writing %2/%3 (%4 %)</source>
        <translation>%1 schreibt %2/%3 (%4 %)</translation>
    </message>
    <message>
        <source>done %1</source>
        <translation>fertig in %1</translation>
    </message>
    <message>
        <source>FAILED</source>
        <translation>FEHLER</translation>
    </message>
    <message>
        <source>INTERRUPTED</source>
        <translation>ABGEBROCHEN</translation>
    </message>
    <message>
        <source>%1 done %2 in %3</source>
        <translation>%1 fertig %2 in %3</translation>
    </message>
    <message>
        <source>standard output is gone (%1); the run goes on</source>
        <translation>die Standardausgabe ist weg (%1); der Lauf geht weiter</translation>
    </message>
    <message>
        <source>total: %1 passed, %2 failed, %3 writing</source>
        <translation>gesamt: %1 gut, %2 fehlgeschlagen, %3 beim Schreiben</translation>
    </message>
    <message>
        <source>writing %1/%2</source>
        <translation>schreibt %1/%2</translation>
    </message>
    <message>
        <source>%1, %2 retries</source>
        <translation>%1, %2 Wiederholungen</translation>
    </message>
    <message>
        <source>%1 B/s %2 s left</source>
        <translation>%1 B/s, noch %2 s</translation>
    </message>
    <message>
        <source>PORT</source>
        <translation>PORT</translation>
    </message>
    <message>
        <source>DEVICE</source>
        <translation>GERÄT</translation>
    </message>
    <message>
        <source>PASS FAIL  STATE</source>
        <translation> GUT FEHL  ZUSTAND</translation>
    </message>
    <message>
        <source>ok</source>
        <translation>ok</translation>
    </message>
    <message>
        <source>FAIL</source>
        <translation>FEHL</translation>
    </message>
    <message>
        <source>wait</source>
        <translation>ruht</translation>
    </message>
    <message>
        <source>%1 earlier messages not shown</source>
        <translation>%1 frühere Meldungen nicht gezeigt</translation>
    </message>
    <message>
        <source>SERIAL</source>
        <translation>SERIENNR.</translation>
    </message>
    <message>
        <source>RESULT</source>
        <translation>ERGEBNIS</translation>
    </message>
    <message>
        <source>TIME</source>
        <translation>ZEIT</translation>
    </message>
    <message>
        <source>BLOCKS</source>
        <translation>BLÖCKE</translation>
    </message>
    <message>
        <source>not in the log file</source>
        <translation>nicht in der Protokolldatei</translation>
    </message>
    <message>
        <source>%1 of %2 devices done</source>
        <translation>%1 von %2 Geräten fertig</translation>
    </message>
    <message>
        <source>; %1 not in the log file</source>
        <translation>; %1 nicht in der Protokolldatei</translation>
    </message>
    <message>
        <source>(interrupted)</source>
        <translation>(abgebrochen)</translation>
    </message>
    <message>
        <source>%1 still leads to %2 as it did before its device hung up; waiting for its link to change</source>
        <translation>%1 verweist wie vor dem Auflegen seines Geräts auf %2; warte, bis sich sein Link ändert</translation>
    </message>
    <message>
        <source>%1 leads to %2, as does the newer link of COM%3</source>
        <translation>%1 verweist auf %2, wie auch der neuere Link von COM%3</translation>
    </message>
    <message>
        <source>%1 is named twice; it is written once</source>
        <translation>%1 ist zweimal genannt; er wird einmal beschrieben</translation>
    </message>
    <message>
        <source>%1 and %2 are one port; it is written once</source>
        <translation>%1 und %2 sind ein Port; er wird einmal beschrieben</translation>
    </message>
    <message>
        <source>no port to write: the registry lists none</source>
        <translation>kein Port zu beschreiben: die Liste der Ports ist leer</translation>
    </message>
    <message>
        <source>no port to write: none matches --match</source>
        <translation>kein Port zu beschreiben: keiner passt zu --match</translation>
    </message>
    <message>
        <source>--%1 given twice</source>
        <translation>--%1 zweimal angegeben</translation>
    </message>
    <message>
        <source>--wait has no meaning with --loop, which waits for each board as long as it takes</source>
        <translation>--wait hat mit --loop keine Bedeutung, das auf jede Platine so lange wartet wie nötig</translation>
    </message>
    <message>
        <source>standard output is closed; the run goes on</source>
        <translation>die Standardausgabe ist geschlossen; der Lauf geht weiter</translation>
    </message>
    <message>
        <source>PASSED</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>LAST</source>
        <translation>ZULETZT</translation>
    </message>
    <message>
        <source>no board</source>
        <translation>keine Platine</translation>
    </message>
    <message>
        <source>BOARD</source>
        <translation>PLATINE</translation>
    </message>
</context>
</TS>
