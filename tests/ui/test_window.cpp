// The main window on the recording serial platform (ports COM1 and COM2).

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "firmware/rom_container.h"
#include "serial/SerDlgs.h"
#include "serial/Serial.h"
#include "serial/platform/fake/fake_platform.h"
#include "serial/ser_thread.h"
#include "tests/support/recording_log.h"
#include "tests/support/system.h"
#include "tests/ui/ui_test_support.h"
#include "ui/Unit1.h"
#include "ui/application.h"

using namespace kestrova;
using namespace kestrova::test;
using serial::FakeSerialPlatform;
using serial::TSerPortComboBox;

namespace {

// Notice codes pushed to the fake platform after adding or removing a port, so the port registry
// updates its list.
constexpr uint16_t kArrival = 0x8000;
constexpr uint16_t kRemoval = 0x8004;

// Gives the caption the widget table compares. A spin box gives its value in decimal, and any
// other kind gives an empty string, which the rows with "" expect.
QString textOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    if (auto* s = qobject_cast<QSpinBox*>(w))
        return QString::number(s->value());
    return {};
}

void activate(QWidget& form) {
    // Sent synchronously, so the form's activation handling runs at once without a window manager
    // or a shown window.
    QEvent event(QEvent::WindowActivate);
    QApplication::sendEvent(&form, &event);
}

// What the toolkit does when the user chooses entry `index` of the selector.
void pick(QWidget& form, int index) {
    auto* box = child<TSerPortComboBox>(form, "SerPortComboBox1");
    box->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, the signal for a user's choice, so it is emitted by
    // hand with the same index.
    emit box->activated(index);
}

// Throws from its event handler, as a faulty handler would.
class Throwing : public QObject {
  public:
    // A User event throws. Every other event goes to QObject's handling.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User)
            throw std::runtime_error("handler failed");
        return QObject::event(e);
    }
};

// Stands for a failed thread creation at the thread limit.
void threadLimit() {
    // std::thread reports a failed start with this error code in the generic category.
    throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
}

// A visible top-level QDialog or any active modal widget counts as a dialog shown.
bool anyDialogShown() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && qobject_cast<QDialog*>(w))
            return true;
    return QApplication::activeModalWidget() != nullptr;
}

}  // namespace

// QtTest runs init before and cleanup after each private slot. A slot named X_data supplies rows
// for slot X. The fake platform is shared with the serial module for the whole run.
class TestWindow : public QObject {
    Q_OBJECT
  public:
    explicit TestWindow(FakeSerialPlatform& fake) : fake_(fake) {}

  private slots:
    void init() {
        // Each test gets a fresh temporary folder as its current folder, so test.rom and other
        // files land there.
        QVERIFY(dir_.emplace().isValid());
        QDir::setCurrent(dir_->path());
        hexPath_ = dir_->filePath("one.hex").toStdString();
        writeFile(QString::fromStdString(hexPath_), kOneWordHex);
        fake_.clearCalls();
        fake_.clearWritten();
        // The sleeper is made before the form, which keeps a pointer to it, so recorded pauses
        // take no time.
        sleeper_ = std::make_unique<RecordingSleeper>();
        form_ = std::make_unique<TForm1>(nullptr, sleeper_.get());
    }
    void cleanup() {
        // The form goes first, closing its port, and the current folder moves out before the
        // temporary folder is removed.
        form_.reset();
        QDir::setCurrent(QDir::tempPath());
        dir_.reset();
        // Ports removed by a test are added back, and cleanup waits until the registry lists them,
        // so each test starts with COM1 and COM2; name[3] - '0' turns "COM2" into 2.
        for (const char* name : {"COM1", "COM2"})
            if (!serial::COMManager->PortExists(name[3] - '0')) {
                fake_.addPort(name);
                fake_.pushNotice(kArrival);
                QTRY_VERIFY(serial::COMManager->PortExists(name[3] - '0'));
            }
    }

    // One row per widget: object name, geometry, caption, whether it is shown, and whether it is
    // enabled apart from its parent.
    void widgets_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("enabled");
        const auto row = [](const char* name, QRect g, const char* text, bool shown, bool enabled) {
            QTest::newRow(name) << QString(name) << g << QString::fromUtf8(text) << shown
                                << enabled;
        };
        row("Label1", {48, 408, 296, 29}, "PIC24EP512XXXX ONLY", false, true);
        row("Label2", {8, 8, 49, 13}, "COM Port:", true, true);
        row("SerPortComboBox1", {8, 24, 161, 21}, "", true, true);
        row("key", {8, 224, 145, 21}, "R7M!_Q452908W6P_J5V", false, true);
        row("Memo1", {176, 8, 953, 571}, "", true, true);
        row("menu", {8, 432, 145, 145}, "Menü:", false, false);
        row("Button2", {8, 16, 129, 25}, "Write all", true, true);
        row("Button3", {8, 48, 129, 25}, "Read all", false, false);
        row("Button4", {8, 80, 129, 25}, "Write Single Block", false, false);
        row("Button5", {8, 112, 129, 25}, "Read Single Block", false, false);
        row("blk", {8, 184, 65, 22}, "2", false, true);
        row("Button6", {80, 184, 75, 25}, "DAT ->", false, true);
        row("Button7", {8, 96, 121, 25}, "Lade HEX", false, true);
        row("Button8", {8, 152, 161, 25}, "Memo löschen", false, true);
        row("showhex", {16, 128, 137, 17}, "Geladene Hex anzeigen:", false, true);
        row("Button1", {8, 48, 161, 25}, "ROM laden", true, true);
        row("Button9", {8, 256, 161, 25}, "ROM speichern", false, true);
        row("Button10", {8, 296, 161, 25}, "test", false, true);
        row("release", {16, 328, 129, 17}, "release after write", false, true);
        row("autowr", {16, 352, 129, 17}, "auto write on connect", false, true);
        row("Button11", {128, 96, 41, 25}, "reload", false, true);
        row("autoreload", {16, 376, 153, 17}, "Auto reload HEX on change", false, true);
        row("reloadreset", {16, 400, 97, 17}, "Reset on reload", false, true);
        row("Panel1", {8, 8, 169, 569}, "Bitte warten...", true, true);
    }
    void widgets() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(bool, shown);
        QFETCH(bool, enabled);
        auto* w = child(*form_, name.toLatin1().constData());
        if (qobject_cast<QLabel*>(w)) {
            // Labels keep their place and height and grow to show their whole caption.
            QCOMPARE(w->pos(), geometry.topLeft());
            QCOMPARE(w->height(), geometry.height());
            QVERIFY(w->width() >= geometry.width());
            QVERIFY(w->width() >= w->sizeHint().width());
        } else {
            QCOMPARE(w->geometry(), geometry);
        }
        QCOMPARE(textOf(w), text);
        // isHidden reads the widget's own flag, so this works without showing the form.
        QCOMPARE(!w->isHidden(), shown);
        // isEnabledTo(parent) ignores the parent's state, so a button inside the disabled menu
        // group is judged by its own flag.
        QCOMPARE(w->isEnabledTo(w->parentWidget()), enabled);
    }

    void initialSettings() {
        QCOMPARE(form_->windowTitle(), QString("Bootloader Kestrova"));
        QCOMPARE(form_->size(), QSize(1137, 586));
        QCOMPARE(logLines(*form_),
                 QStringList({"1. Kestrova an PC anschleissen. (Ausgeschaltet lassen.)",
                              "2. COM Port auswählen.", "3. ROM laden.",
                              "4. Kestrova einschalten. (oder Spannung anschließen.)"}));
        // Later widgets lie above earlier ones: the panel covers the left column.
        QVERIFY(form_->children().indexOf(child(*form_, "Panel1")) >
                form_->children().indexOf(child(*form_, "Button1")));
        // The check state each box starts with.
        const std::pair<const char*, bool> boxes[] = {{"showhex", false},
                                                      {"release", true},
                                                      {"autowr", true},
                                                      {"autoreload", false},
                                                      {"reloadreset", true}};
        for (const auto& [name, checked] : boxes)
            QVERIFY2(child<QCheckBox>(*form_, name)->isChecked() == checked, name);
        auto* blk = child<QSpinBox>(*form_, "blk");
        QCOMPARE(blk->minimum(), 0);
        QCOMPARE(blk->maximum(), 255);
        auto* memo = child<QPlainTextEdit>(*form_, "Memo1");
        QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        auto* label1 = child<QLabel>(*form_, "Label1");
        label1->ensurePolished();
        QVERIFY(label1->font().bold());
        QCOMPARE(label1->font().pixelSize(), 24);

        // Timer1 runs every 500 ms from the start; Timer2 has a 100 ms interval but waits until
        // something starts it.
        auto* timer1 = child<QTimer>(*form_, "Timer1");
        auto* timer2 = child<QTimer>(*form_, "Timer2");
        QVERIFY(timer1->isActive());
        QCOMPARE(timer1->interval(), 500);
        QVERIFY(!timer2->isActive());
        QCOMPARE(timer2->interval(), 100);
        auto* od = child<TOpenDialog>(*form_, "od");
        QCOMPARE(od->Filter(), std::string("HEX|*.hex|ROM|*.rom"));
        QVERIFY(od->FileName().empty());
        QCOMPARE(form_->dialogue().mode(), 0);
    }

    void serSettings() {
        auto* ser = child<serial::TSerial>(*form_, "ser");
        // The selector is not yet filled, so the port number is still the stored 0.
        QCOMPARE(ser->COMPort(), 0);  // the stored 0 replaces the first registered port
        QVERIFY(!ser->Active());
        QCOMPARE(ser->Baudrate(), 708923);
        QCOMPARE(ser->DataBits(), serial::db_8);
        QCOMPARE(ser->ParityBit(), serial::none);
        QCOMPARE(ser->StopBits(), serial::sb_2);
        QCOMPARE(ser->ThreadPriority(), serial::tpNormal);
        QVERIFY(!ser->SyncEventHandling());
        QVERIFY(ser->EnableEvents());
        QVERIFY(!ser->SyncWait());
        // Received characters go to the form's serRxChar handler; no data handler is set.
        QCOMPARE(ser->OnRxChar(), serial::TNotifyEvent(form_.get(), &TForm1::serRxChar));
        QVERIFY(!ser->OnData());
        auto* box = child<TSerPortComboBox>(*form_, "SerPortComboBox1");
        QCOMPARE(box->Serial(), ser);
        QVERIFY(static_cast<bool>(box->OnChange()));
    }

    void memoClear() {
        auto* clear = child<QPushButton>(*form_, "Button8");
        // Clearing an empty log twice keeps it empty, and a line appended afterwards is the only
        // line.
        clear->click();
        QVERIFY(logLines(*form_).isEmpty());
        clear->click();
        QVERIFY(logLines(*form_).isEmpty());
        form_->appendLog("erste Zeile");
        QCOMPARE(logLines(*form_), QStringList{"erste Zeile"});
    }

    void resizeAnchors() {
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
        // Growing the window by 200 × 100: Memo1 grows both ways (953 to 1153, 571 to 671), menu
        // only in height (145 to 245), and Button1 and Panel1 stay put.
        form_->resize(1337, 686);
        // The window system may apply the resize later, so the size is polled.
        QTRY_COMPARE(form_->size(), QSize(1337, 686));
        QCOMPARE(child(*form_, "Memo1")->geometry(), QRect(176, 8, 1153, 671));
        QCOMPARE(child(*form_, "menu")->geometry(), QRect(8, 432, 145, 245));
        QCOMPARE(child(*form_, "Button1")->geometry(), QRect(8, 48, 161, 25));
        QCOMPARE(child(*form_, "Panel1")->geometry(), QRect(8, 8, 169, 569));
        form_->resize(1137, 586);
        QTRY_COMPARE(child(*form_, "Memo1")->geometry(), QRect(176, 8, 953, 571));
        QCOMPARE(child(*form_, "menu")->geometry(), QRect(8, 432, 145, 145));
    }

    // An exception that escapes a handler is dropped: no dialog, no message, and the window
    // goes on working.
    void exceptionSink() {
        auto* od = child<TOpenDialog>(*form_, "od");
        const QStringList before = logLines(*form_);
        // The open dialog behind Button7 throws before any file is chosen.
        od->SetScript([](const TOpenDialog&) -> std::optional<QString> {
            throw std::runtime_error("dialog failed");
        });
        child<QPushButton>(*form_, "Button7")->click();
        QCOMPARE(form_->windowTitle(), QString("Bootloader Kestrova"));
        QCOMPARE(logLines(*form_), before);
        QVERIFY(!anyDialogShown());

        Throwing faulty;
        QEvent user(QEvent::User);
        // The exception escapes the handler of a sent event and then of a posted one; sendEvent
        // gives false.
        QCOMPARE(QApplication::sendEvent(&faulty, &user), false);
        QApplication::postEvent(&faulty, new QEvent(QEvent::User));
        QCoreApplication::processEvents();
        QVERIFY(!anyDialogShown());

        od->SetScript(
            [this](const TOpenDialog&) { return std::optional(QString::fromStdString(hexPath_)); });
        child<QPushButton>(*form_, "Button7")->click();
        QCOMPARE(form_->windowTitle(), QString("Letzte Adresse: $000001"));
    }

    void loadHex_data() {
        QTest::addColumn<bool>("showhex");
        QTest::addColumn<QStringList>("afterFirstLine");
        QTest::newRow("without listing") << false << QStringList();
        // With showhex ticked, the loaded word is listed from address 0000 after the load line.
        QTest::newRow("with listing")
            << true << QStringList{"0000: 040200  FFFFFF  FFFFFF  FFFFFF  "};
    }
    void loadHex() {
        QFETCH(bool, showhex);
        QFETCH(QStringList, afterFirstLine);
        child<QCheckBox>(*form_, "showhex")->setChecked(showhex);
        auto* od = child<TOpenDialog>(*form_, "od");
        int filterSeen = 0;
        od->SetScript([&](const TOpenDialog& dialog) {
            // FilterIndex 1 is the HEX entry of the filter "HEX|*.hex|ROM|*.rom".
            filterSeen = dialog.FilterIndex();
            return std::optional(QString::fromStdString(hexPath_));
        });
        child<QPushButton>(*form_, "Button7")->click();
        QCOMPARE(filterSeen, 1);
        // As the system writes it ("C:\..." on Windows).
        const std::string chosen =
            QDir::toNativeSeparators(QString::fromStdString(hexPath_)).toStdString();
        QCOMPARE(od->FileName(), chosen);
        QCOMPARE(logLines(*form_),
                 QStringList{QString::fromStdString("Lade :  " + chosen)} + afterFirstLine);
        QCOMPARE(form_->windowTitle(), QString("Letzte Adresse: $000001"));
        // The HEX word 0x040200 lies in the image low byte first, as 00 02 04 00, so byte 1 is
        // 0x02.
        QCOMPARE(form_->store().image()[1], uint8_t(0x02));
    }

    void loadHexCancelled() {
        // An empty optional stands for a cancelled dialog: no log line and no title change.
        child<TOpenDialog>(*form_, "od")->SetScript([](const TOpenDialog&) {
            return std::optional<QString>();
        });
        const QStringList before = logLines(*form_);
        child<QPushButton>(*form_, "Button7")->click();
        QCOMPARE(logLines(*form_), before);
        QCOMPARE(form_->windowTitle(), QString("Bootloader Kestrova"));
    }

    // "ROM speichern" writes test.rom into the current folder; "ROM laden" reads it back.
    void romSaveAndLoad_data() {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("file chosen") << true;
        QTest::newRow("dialog cancelled") << false;
    }
    void romSaveAndLoad() {
        QFETCH(bool, chosen);
        // The HEX file is loaded so that "ROM speichern" has a firmware to write.
        QCOMPARE(form_->LoadHex(hexPath_, kHexAddressLimit), LoadResult::Loaded);
        child<QPushButton>(*form_, "Button9")->click();
        const QString rom = QDir::current().filePath("test.rom");
        // The saved file of this one-word firmware is 512 bytes long.
        QCOMPARE(QFileInfo(rom).size(), qint64(512));

        // The first word is cleared, so only a ROM load can restore it.
        std::fill_n(form_->store().image(), 4, uint8_t(0));
        auto* autoreload = child<QCheckBox>(*form_, "autoreload");
        autoreload->setChecked(true);
        int filterSeen = 0;
        child<TOpenDialog>(*form_, "od")->SetScript([&](const TOpenDialog& dialog) {
            filterSeen = dialog.FilterIndex();
            return chosen ? std::optional(rom) : std::nullopt;
        });
        const QStringList before = logLines(*form_);
        child<QPushButton>(*form_, "Button1")->click();
        // A ROM load unticks autoreload, even when the dialog is cancelled.
        QVERIFY(!autoreload->isChecked());
        // FilterIndex 2 is the ROM entry of the filter.
        QCOMPARE(filterSeen, 2);
        const uint8_t* image = form_->store().image();
        const std::vector<uint8_t> word(image, image + 4);
        const std::vector<uint8_t> expected =
            chosen ? std::vector<uint8_t>{0x00, 0x02, 0x04, 0x00} : std::vector<uint8_t>(4, 0);
        QCOMPARE(word, expected);
        QCOMPARE(logLines(*form_), before);  // a good ROM file loads silently
    }

    // "ROM laden" after a firmware was loaded. An empty file is a failed read: one line on the
    // status line and in the log, and the image keeps the previous firmware, which a write
    // would otherwise send as if it were the new file's. A file longer than the device's
    // blocks loads, and the log says the device takes only its start.
    void romLoadSaysWhatItFound_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<QString>("said");
        QTest::newRow("empty") << 0 << false << QString::fromUtf8("enthält keine Firmware");
        QTest::newRow("beyond the device")
            << int(kDeviceImageBytes + 512) << true
            << QString::fromUtf8("ist größer als der Speicher des Geräts: 1004032 Bytes");
    }
    void romLoadSaysWhatItFound() {
        QFETCH(int, bytes);
        QFETCH(bool, loads);
        QFETCH(QString, said);
        QCOMPARE(form_->LoadHex(hexPath_, kHexAddressLimit), LoadResult::Loaded);
        const QString title = form_->windowTitle();
        const QString rom = dir_->filePath("chosen.rom");
        // The file holds bytes zeros: 0 in the empty row, 512 past the device image in the other.
        writeFile(rom, QByteArray(bytes, '\0'));
        child<TOpenDialog>(*form_, "od")->SetScript([&](const TOpenDialog&) {
            return std::optional(rom);
        });
        const QStringList before = logLines(*form_);

        child<QPushButton>(*form_, "Button1")->click();

        // Only lines added by this load are checked, and exactly one must be added.
        const QStringList added = logLines(*form_).mid(before.size());
        QCOMPARE(added.size(), 1);
        QVERIFY2(added[0].startsWith(QString::fromUtf8("Datei „") + QDir::toNativeSeparators(rom) +
                                     QString::fromUtf8("“ ")),
                 qPrintable(added[0]));
        QVERIFY2(added[0].contains(said), qPrintable(added[0]));
        // A load that succeeds keeps the earlier title; a failed one shows its log line as the
        // title.
        QCOMPARE(form_->windowTitle(), loads ? title : added[0]);
        // The ROM file's first bytes (zeros, descrambled), or the HEX file's word 0x040200.
        const std::vector<uint8_t> romStart{0xF8, 0x9C, 0xE5, 0x88},
            hexWord{0x00, 0x02, 0x04, 0x00};
        const uint8_t* image = form_->store().image();
        QCOMPARE(std::vector<uint8_t>(image, image + 4), loads ? romStart : hexWord);
    }

    // File names as a Windows user's are: a user folder outside ASCII, outside the ANSI code
    // page, a space, a long path. The file the dialog names is the one read, and the log names
    // it as the user sees it.
    void fileNamesOutsideAscii_data() {
        QTest::addColumn<QString>("folder");
        QTest::newRow("ascii") << QStringLiteral("Downloads");
        QTest::newRow("umlauts") << QString::fromUtf8("Jürgen Müller/Downloads");
        QTest::newRow("outside the ANSI code page") << QString::fromUtf8("Jürgen Łódź/Downloads");
        QTest::newRow("cjk") << QString::fromUtf8("東京/ダウンロード");
        QTest::newRow("space") << QStringLiteral("Neuer Ordner");
        QTest::newRow("long") << QString(90, u'p') + u'/' + QString(90, u'q');
    }
    void fileNamesOutsideAscii() {
        QFETCH(QString, folder);
        // mkpath creates every folder level of the row, including the 90-character names.
        QVERIFY(QDir(dir_->path()).mkpath(folder));
        const QString empty = dir_->filePath(folder + QStringLiteral("/leer.rom"));
        const QString rom = dir_->filePath(folder + QStringLiteral("/firmware.rom"));
        writeFile(empty, QByteArray());
        writeFile(rom, QByteArray(512, '\0'));
        QCOMPARE(form_->LoadHex(hexPath_, kHexAddressLimit), LoadResult::Loaded);
        // The script returns answer by reference, so setting answer before each click picks the
        // file.
        QString answer;
        child<TOpenDialog>(*form_, "od")->SetScript([&](const TOpenDialog&) {
            return std::optional(answer);
        });

        answer = empty;
        const QStringList before = logLines(*form_);
        child<QPushButton>(*form_, "Button1")->click();
        const QStringList added = logLines(*form_).mid(before.size());
        QCOMPARE(added.size(), 1);
        // The empty file's line names it in native separators inside the „ “ quotes.
        QVERIFY2(added[0].startsWith(QString::fromUtf8("Datei „") +
                                     QDir::toNativeSeparators(empty) + QString::fromUtf8("“ ")),
                 qPrintable(added[0]));

        answer = rom;
        child<QPushButton>(*form_, "Button1")->click();
        // A 512-byte file of zeros gives the same first four bytes as in romLoadSaysWhatItFound.
        const std::vector<uint8_t> romStart{0xF8, 0x9C, 0xE5, 0x88};
        const uint8_t* image = form_->store().image();
        QCOMPARE(std::vector<uint8_t>(image, image + 4), romStart);
        // FileName holds the chosen path in native separators.
        QCOMPARE(QString::fromStdString(child<TOpenDialog>(*form_, "od")->FileName()),
                 QDir::toNativeSeparators(rom));
    }

    // The view called from another thread: the widgets change on the GUI thread, in call order.
    void viewFromAnotherThread() {
        child<QPushButton>(*form_, "Button8")->click();
        // Each call from this thread is queued to the GUI thread, so nothing may have changed when
        // join returns; QTRY waits for the event loop to apply them.
        std::thread device([this] {
            form_->setStatus("Bootloader Starten?");
            form_->appendStatusToLog();
            form_->setStatus("Menü:");
            form_->appendLog("zwischen");
            form_->appendStatusToLog();
            form_->setMenuEnabled(true);
        });
        device.join();
        // appendStatusToLog logs the status as it stands at the call, so "zwischen" lies between
        // the two statuses.
        QTRY_COMPARE(logLines(*form_), QStringList({"Bootloader Starten?", "zwischen", "Menü:"}));
        QCOMPARE(form_->windowTitle(), QString("Menü:"));
        QVERIFY(child(*form_, "menu")->isEnabled());

        // Clearing from another thread is queued too, and applied on the GUI thread.
        std::thread clearing([this] { form_->clearLog(); });
        clearing.join();
        QTRY_VERIFY(logLines(*form_).isEmpty());
    }

    // The event thread reads the check boxes and the key through copies the GUI keeps current.
    void copiesFollowTheWidgets() {
        child<QCheckBox>(*form_, "autowr")->setChecked(false);
        child<QCheckBox>(*form_, "release")->setChecked(false);
        child<QLineEdit>(*form_, "key")->setText("K3Y");
        // Starting at true and empty shows that the values came from the widgets.
        bool autoWrite = true, release = true;
        std::string key;
        // Starting the thread after the changes orders them before its reads.
        std::thread reader([&] {
            autoWrite = form_->autoWrite();
            release = form_->releaseAfterWrite();
            key = form_->key();
        });
        reader.join();
        QVERIFY(!autoWrite);
        QVERIFY(!release);
        QCOMPARE(key, std::string("K3Y"));
    }

    // Two starts 50 ms apart give one "Write all", 100 ms after the first start.
    void timer2FiresOnce() {
        openPort(1);
        auto* timer2 = child<QTimer>(*form_, "Timer2");
        // A start from another thread takes effect only once processEvents runs the queued start
        // on the GUI thread.
        std::thread([this] { form_->startTimer2(); }).join();
        QCoreApplication::processEvents();
        QVERIFY(timer2->isActive());
        QTest::qWait(50);
        // If Timer2 already fired in these 50 ms, the second start would count as a new one, so
        // the test is skipped.
        if (!timer2->isActive())
            QSKIP("the machine was too slow to start again within 100 ms");
        const int remaining = timer2->remainingTime();
        form_->startTimer2();
        // The second start must not move the firing later: the remaining time may only have
        // shrunk.
        QVERIFY(timer2->remainingTime() <= remaining);
        const std::vector<uint8_t> writeAll{0xA1};
        // One firing writes the single byte 0xA1; 250 ms later there is still only that byte.
        QTRY_COMPARE(fake_.written(), writeAll);
        QTest::qWait(250);
        QCOMPARE(fake_.written(), writeAll);
        QVERIFY(!timer2->isActive());
        // The firing moved the dialogue from mode 0 to mode 1.
        QCOMPARE(form_->dialogue().mode(), 1);
    }

    // Bytes from the port reach the dialogue on the event thread and its output the window.
    void receivedGreeting() {
        openPort(1);
        fake_.pushReceived(std::vector<uint8_t>{255});
        // EV_RXCHAR makes the port's event thread read the queued 255 and call the dialogue.
        fake_.pushEvents(serial::EV_RXCHAR);
        // Index 4 follows the four instruction lines at indices 0 to 3.
        QTRY_COMPARE(logLines(*form_).value(4), QString("Bootloader Starten?"));
        QCOMPARE(form_->windowTitle(), QString("Bootloader Starten?"));
        // The dialogue answers the greeting with 0x55.
        QCOMPARE(fake_.written(), std::vector<uint8_t>(1, 0x55));
    }

    // The device's menu prompt starts the automatic write only when the last load attempt left a
    // whole firmware; otherwise the device stays in its menu, nothing is written, and the log
    // says why. A cancelled dialog is no attempt.
    void automaticWriteNeedsALoadedFirmware_data() {
        QTest::addColumn<QStringList>("loads");  // files chosen in turn; "" cancels the dialog
        QTest::addColumn<bool>("writes");
        QTest::newRow("nothing loaded") << QStringList() << false;
        QTest::newRow("a ROM") << QStringList{"good.rom"} << true;
        QTest::newRow("a HEX file") << QStringList{"one.hex"} << true;
        QTest::newRow("a ROM, then a missing file")
            << QStringList{"good.rom", "missing.rom"} << false;
        QTest::newRow("a ROM, then an empty one") << QStringList{"good.rom", "empty.rom"} << false;
        QTest::newRow("a ROM, then a HEX file without its end")
            << QStringList{"good.rom", "cut.hex"} << false;
        QTest::newRow("a ROM, then a cancelled dialog") << QStringList{"good.rom", ""} << true;
        QTest::newRow("a missing file, then a ROM")
            << QStringList{"missing.rom", "good.rom"} << true;
    }
    void automaticWriteNeedsALoadedFirmware() {
        QFETCH(QStringList, loads);
        QFETCH(bool, writes);
        {
            // good.rom is built from the HEX file with a separate store and log, and the key
            // field's text, leaving the window's store untouched.
            FirmwareStore store;
            kestrova::testing::RecordingLog log;
            QCOMPARE(kestrova::LoadHex(hexPath_, kHexAddressLimit, store, log, false),
                     LoadResult::Loaded);
            QVERIFY(writeRom(dir_->filePath("good.rom").toStdString(),
                             child<QLineEdit>(*form_, "key")->text().toStdString(), store, log));
        }
        writeFile(dir_->filePath("empty.rom"), QByteArray());
        // cut.hex holds a single data record and no end record.
        writeFile(dir_->filePath("cut.hex"), ":0400000000020400F6\n");
        for (const QString& file : loads) {
            // The lambda captures file by reference; it is called only inside the click, while
            // file still exists.
            const bool rom = file.endsWith(".rom");
            child<TOpenDialog>(*form_, "od")
                ->SetScript([&](const TOpenDialog&) -> std::optional<QString> {
                    if (file.isEmpty())
                        return std::nullopt;
                    return dir_->filePath(file);
                });
            // .rom names and the empty name go through "ROM laden" (Button1), the rest through
            // "Lade HEX" (Button7); "missing.rom" is a ROM load of a file that does not exist.
            child<QPushButton>(*form_, rom || file.isEmpty() ? "Button1" : "Button7")->click();
        }
        openPort(1);
        // The greeting 255 and then 254 take the dialogue to its "Menü:" line.
        fake_.pushReceived(std::vector<uint8_t>{255, 254});
        fake_.pushEvents(serial::EV_RXCHAR);
        QTRY_VERIFY(logLines(*form_).contains(QString::fromUtf8("Menü:")));
        const QString refusal = QString::fromUtf8(
            "Keine Firmware geladen: Gerät nicht beschrieben. Erst die Firmware laden, dann das "
            "Gerät aus- und wieder einschalten.");
        if (writes) {
            // The write is the answer 0x55 followed by 0xA1, and the dialogue is in mode 1.
            QTRY_COMPARE(fake_.written(), (std::vector<uint8_t>{0x55, 0xA1}));
            QCOMPARE(form_->dialogue().mode(), 1);
            QVERIFY(!logLines(*form_).contains(refusal));
        } else {
            QTRY_COMPARE(logLines(*form_).last(), refusal);
            QTest::qWait(250);  // well past Timer2's 100 ms
            QCOMPARE(fake_.written(), std::vector<uint8_t>{0x55});
            QCOMPARE(form_->dialogue().mode(), 0);
            // Without a write, the menu group stays enabled.
            QVERIFY(child<QGroupBox>(*form_, "menu")->isEnabled());
        }
    }

    void firstActivation() {
        const int linesBefore = logLines(*form_).size();
        activate(*form_);
        auto* box = child<TSerPortComboBox>(*form_, "SerPortComboBox1");
        // Activation lists ports with a scan limit of 99, and finds the two fake ports.
        QCOMPARE(serial::COMManager->ScanLimit(), 99);
        QCOMPARE(box->count(), 2);
        QCOMPARE(box->currentIndex(), 0);
        // The selector shows entry 0, but nothing is opened or logged until the user chooses.
        QCOMPARE(form_->ser()->COMPort(), 0);
        QVERIFY(!form_->ser()->Active());
        QVERIFY(child(*form_, "Panel1")->isHidden());
        QCOMPARE(fake_.count("open"), 0);
        QCOMPARE(logLines(*form_).size(), linesBefore);

        // Choosing the entry that the activation shows opens its port.
        pick(*form_, 0);
        // Entry 0 is COM1, so the port number is the entry index plus one here.
        QCOMPARE(form_->ser()->COMPort(), 1);
        QVERIFY(form_->ser()->Active());
    }

    // The window as the user first sees it: the wheel over the port selector before any click
    // or Tab changes nothing and opens nothing (scrolling over the window never switches the
    // port). Tab reaches the selector first, and then the wheel turns it.
    void wheelBeforeAnyClickLeavesThePort() {
        form_->show();
        form_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
        QTRY_VERIFY(child(*form_, "Panel1")->isHidden());
        auto* box = child<TSerPortComboBox>(*form_, "SerPortComboBox1");
        QCOMPARE(box->currentIndex(), 0);
        // One notch down: angle delta -120 at the selector's centre, sent synchronously.
        const auto notch = [box] {
            const QPointF inside = box->rect().center();
            QWheelEvent wheel(inside, box->mapToGlobal(inside), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(box, &wheel);
        };

        notch();
        // Without focus the wheel changes neither the entry nor the port, and opens nothing.
        QCOMPARE(box->currentIndex(), 0);
        QCOMPARE(form_->ser()->COMPort(), 0);
        QCOMPARE(fake_.count("open"), 0);

        // The first Tab gives the selector focus.
        QTest::keyClick(form_.get(), Qt::Key_Tab);
        QTRY_VERIFY(box->hasFocus());
        notch();
        // With focus the notch moves to entry 1, which opens COM2.
        QCOMPARE(box->currentIndex(), 1);
        QCOMPARE(form_->ser()->COMPort(), 2);
        QVERIFY(form_->ser()->Active());
    }

    void activationWithoutPorts() {
        // Both ports are removed and the registry confirms each removal; cleanup adds them back.
        for (const char* name : {"COM1", "COM2"}) {
            fake_.removePort(name);
            fake_.pushNotice(kRemoval);
            QTRY_VERIFY(!serial::COMManager->PortExists(name[3] - '0'));
        }
        const QStringList before = logLines(*form_);
        activate(*form_);
        // With an empty list, activation shows no entries, opens nothing, hides the panel, and
        // logs nothing.
        QCOMPARE(child<TSerPortComboBox>(*form_, "SerPortComboBox1")->count(), 0);
        QVERIFY(!form_->ser()->Active());
        QVERIFY(child(*form_, "Panel1")->isHidden());
        QCOMPARE(logLines(*form_), before);
        QCOMPARE(form_->windowTitle(), QString("Bootloader Kestrova"));
    }

    // A later activation keeps showing the port that ser holds, or entry 0 when it is gone.
    void laterActivation_data() {
        QTest::addColumn<bool>("unplugged");
        QTest::addColumn<int>("shown");
        QTest::addColumn<bool>("open");
        QTest::newRow("held port listed") << false << 1 << true;
        QTest::newRow("held port unplugged") << true << 0 << false;
    }
    void laterActivation() {
        QFETCH(bool, unplugged);
        QFETCH(int, shown);
        QFETCH(bool, open);
        activate(*form_);
        pick(*form_, 1);
        QCOMPARE(form_->ser()->COMPort(), 2);
        QVERIFY(form_->ser()->Active());
        if (unplugged) {
            fake_.removePort("COM2");
            fake_.pushNotice(kRemoval);
            // The registry must drop COM2 before the second activation.
            QTRY_VERIFY(!serial::COMManager->PortExists(2));
        }
        activate(*form_);
        QCOMPARE(child<TSerPortComboBox>(*form_, "SerPortComboBox1")->currentIndex(), shown);
        // ser keeps port 2 either way; it stays open only while COM2 is listed.
        QCOMPARE(form_->ser()->COMPort(), 2);
        QCOMPARE(form_->ser()->Active(), open);
    }

    void activationReopensAClosedPort() {
        activate(*form_);
        pick(*form_, 1);
        // A port closed behind the form's back is opened again by the next activation.
        form_->ser()->Close();
        activate(*form_);
        QVERIFY(form_->ser()->Active());
        QCOMPARE(child<TSerPortComboBox>(*form_, "SerPortComboBox1")->currentIndex(), 1);
    }

    // The user's choice that cannot be opened is logged once, naming port, device and reason;
    // also when the port's event thread cannot be started (a thread limit).
    void failedChoiceIsLogged_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("noThread");
        // A null reason adds no check, since every string contains the empty string; only EACCES
        // must mention "dialout".
        QTest::newRow("permission denied") << EACCES << QString("dialout") << false;
        QTest::newRow("in use") << EBUSY << QString() << false;
        QTest::newRow("no event thread") << EAGAIN << QString() << true;
    }
    void failedChoiceIsLogged() {
        QFETCH(int, error);
        QFETCH(QString, reason);
        QFETCH(bool, noThread);
        serial::PortInfo info;
        info.devicePath = "/dev/ttyUSB1";
        // The device path given for COM2 must appear in the log line.
        fake_.setPortInfo(2, info);
        activate(*form_);
        const QStringList before = logLines(*form_);
        if (noThread)
            serial::TSerThread::SetStartCheck(threadLimit);
        else
            fake_.injectFailure(FakeSerialPlatform::Op::Open, error);
        pick(*form_, 1);
        // The check is cleared at once, so later opens start their threads.
        serial::TSerThread::SetStartCheck(nullptr);
        const QStringList after = logLines(*form_);
        QCOMPARE(after.size(), before.size() + 1);
        const QString line = after.last();
        QVERIFY2(line.startsWith("Port COM2 (/dev/ttyUSB1) lässt sich nicht öffnen: "),
                 qPrintable(line));
        // The line ends with the platform's text for the error code, EAGAIN in the no-thread row.
        QVERIFY2(line.endsWith(QString::fromStdString(serial::platform().errorText(error))),
                 qPrintable(line));
        QVERIFY(line.contains(reason));
        QVERIFY(!form_->ser()->Active());
    }

    // The user's choice opens a port whose adapter runs a nearby rate: one line says so.
    void adapterRateIsChecked_data() {
        QTest::addColumn<int>("reported");
        QTest::addColumn<QStringList>("added");
        QTest::newRow("cp210x nearest rate")
            << 691200
            << QStringList{
                   "Port COM2 (/dev/ttyUSB1) läuft mit 691200 statt 708923 Baud "
                   "(-2,5 %): die Übertragung kann mit diesem Adapter fehlschlagen."};
        QTest::newRow("rate as requested") << 708923 << QStringList{};
    }
    void adapterRateIsChecked() {
        QFETCH(int, reported);
        QFETCH(QStringList, added);
        serial::PortInfo info;
        info.devicePath = "/dev/ttyUSB1";
        fake_.setPortInfo(2, info);
        // The fake reports the second rate when asked for 708923.
        fake_.setDriverRate(708923, static_cast<uint32_t>(reported));
        activate(*form_);
        const QStringList before = logLines(*form_);
        pick(*form_, 1);
        QVERIFY(form_->ser()->Active());
        QCOMPARE(logLines(*form_).mid(before.size()), added);
        // The fake is set back to report the rate it was asked for.
        fake_.setDriverRate(708923, 708923);
    }

    void failedActivationOpenIsSilent() {
        activate(*form_);
        pick(*form_, 1);
        form_->ser()->Close();
        const QStringList before = logLines(*form_);
        // The open during activation fails, and unlike the user's own choice it adds no log line.
        fake_.injectFailure(FakeSerialPlatform::Op::Open, EBUSY);
        activate(*form_);
        QVERIFY(!form_->ser()->Active());
        QCOMPARE(logLines(*form_), before);
    }

    // "reload": the last file again as HEX, then with reloadreset the reset command at 115200
    // baud, sent completely before the port goes back to 708923 baud. Only a whole firmware (every
    // line decoded, end record seen) or an untouched image (dialog cancelled) is followed by the
    // reset; otherwise the device would greet and be written with a broken image, and one log
    // line says why it was not reset.
    void reload_data() {
        QTest::addColumn<QString>("lastFile");  // "" none chosen, "hex", "rom", "missing", ...
        QTest::addColumn<bool>("dialogAnswers");
        QTest::addColumn<bool>("reloadreset");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("resetSent");
        QTest::addColumn<QString>("refusal");  // the log line when the reset is held back
        // The title a whole load of one.hex leaves.
        const QString loaded = "Letzte Adresse: $000001";
        const QString badLine = QString::fromUtf8(
            "Gerät nicht zurückgesetzt: die Datei enthält eine fehlerhafte Zeile und ist nicht "
            "ganz geladen");
        const QString noEnd = QString::fromUtf8(
            "Gerät nicht zurückgesetzt: die Datei hat keine Ende-Markierung (wird sie noch "
            "geschrieben?)");
        const QString unreadable =
            QString::fromUtf8("Gerät nicht zurückgesetzt: die Datei ließ sich nicht lesen");
        QTest::newRow("hex, reset")
            << QString("hex") << false << true << loaded << true << QString();
        QTest::newRow("hex, no reset")
            << QString("hex") << false << false << loaded << false << QString();
        QTest::newRow("none chosen, dialog answers")
            << QString() << true << true << loaded << true << QString();
        QTest::newRow("none chosen, dialog cancelled")
            << QString() << false << true << QString("Bootloader Kestrova") << true << QString();
        // 512 bytes of 0x55 read as HEX fail on a line, so the reset is held back.
        QTest::newRow("rom file read as hex")
            << QString("rom") << false << true << QString() << false << badLine;
        QTest::newRow("failing line")
            << QString("bad line") << false << true << QString() << false << badLine;
        QTest::newRow("no end record")
            << QString("no end") << false << true << loaded << false << noEnd;
        QTest::newRow("no end record, no reset")
            << QString("no end") << false << false << loaded << false << QString();
        QTest::newRow("file missing")
            << QString("missing") << false << true << QString() << false << unreadable;
    }
    void reload() {
        QFETCH(QString, lastFile);
        QFETCH(bool, dialogAnswers);
        QFETCH(bool, reloadreset);
        QFETCH(QString, title);
        QFETCH(bool, resetSent);
        QFETCH(QString, refusal);
        // An open port is needed for the reset to close and reopen.
        openPort(1);
        auto* od = child<TOpenDialog>(*form_, "od");
        if (lastFile == "hex")
            od->SetFileName(hexPath_);
        if (lastFile == "rom") {
            const QString rom = dir_->filePath("image.rom");
            // This file is only read as HEX by the reload.
            writeFile(rom, QByteArray(512, '\x55'));
            od->SetFileName(rom.toStdString());
        }
        if (lastFile == "bad line" || lastFile == "no end") {
            const QString path = dir_->filePath("part.hex");
            const QByteArray firstRecord = QByteArray(kOneWordHex).split('\n').value(0);
            // The first record of one.hex, followed either by a short broken record or by nothing,
            // so no end record.
            writeFile(path, firstRecord + (lastFile == "bad line" ? "\n:0000\n" : "\n"));
            od->SetFileName(path.toStdString());
        }
        if (lastFile == "missing")
            od->SetFileName(dir_->filePath("gone.hex").toStdString());
        od->SetScript([&](const TOpenDialog&) {
            // The dialog only matters when no file was chosen before.
            return dialogAnswers ? std::optional(QString::fromStdString(hexPath_)) : std::nullopt;
        });
        child<QCheckBox>(*form_, "reloadreset")->setChecked(reloadreset);
        // Only calls made by the reload are recorded.
        fake_.clearCalls();

        child<QPushButton>(*form_, "Button11")->click();

        // An empty title in a row means the title is not checked.
        if (!title.isEmpty())
            QCOMPARE(form_->windowTitle(), title);
        QStringList portCalls;
        // Each relevant call is reduced to a name, with the rate for setCommState and hex bytes
        // for writes.
        for (const auto& call : fake_.calls()) {
            if (call.op == "setCommState")
                portCalls << QString("setCommState %1").arg(call.dcb.BaudRate);
            else if (call.op == "write")
                portCalls << "write " + QByteArray(reinterpret_cast<const char*>(call.data.data()),
                                                   int(call.data.size()))
                                            .toHex(' ');
            else if (call.op == "open" || call.op == "close" || call.op == "drain")
                portCalls << QString::fromStdString(call.op);
        }
        // The reset sequence: reopen at 115200, write the 8-byte command, drain it, then reopen at
        // 708923.
        const QStringList reset{
            "close", "open", "setCommState 115200", "write fe 0d 52 45 53 45 54 0d", "drain",
            "close", "open", "setCommState 708923"};
        QCOMPARE(portCalls, resetSent ? reset : QStringList());
        // A reset has exactly one 500 ms pause, recorded by the sleeper and not slept.
        QCOMPARE(sleeper_->pauses(), resetSent ? std::vector<int>{500} : std::vector<int>{});
        // The port ends open at 708923 whether or not the reset was sent.
        QVERIFY(form_->ser()->Active());
        QCOMPARE(form_->ser()->Baudrate(), 708923);
        const QStringList refusals =
            logLines(*form_).filter(QString::fromUtf8("Gerät nicht zurückgesetzt"));
        // At most one refusal, and it is the last log line.
        QCOMPARE(refusals, refusal.isEmpty() ? QStringList() : QStringList{refusal});
        if (!refusal.isEmpty())
            QCOMPARE(logLines(*form_).constLast(), refusal);
    }

    // The reset's open fails after its 500 ms pause: one line names the port, its device and
    // the reason, and the port is left closed at the write's rate. The port's link may have
    // gone during the pause (the registry then drops the port before the reset closes it), or
    // its event thread may not start (a thread limit).
    void failedResetOpenIsLogged_data() {
        QTest::addColumn<bool>("linkGone");
        QTest::newRow("link gone during the pause") << true;
        QTest::newRow("no event thread") << false;
    }
    void failedResetOpenIsLogged() {
        QFETCH(bool, linkGone);
        serial::PortInfo info;
        info.devicePath = "/dev/ttyUSB0";
        // COM1's device path must appear in the failure line.
        fake_.setPortInfo(1, info);
        openPort(1);
        child<QCheckBox>(*form_, "reloadreset")->setChecked(true);
        form_->od()->SetFileName(hexPath_);
        // onSleep runs during the reset's 500 ms pause, before the reopen.
        sleeper_->onSleep = [this, linkGone] {
            if (!linkGone) {
                serial::TSerThread::SetStartCheck(threadLimit);
                return;
            }
            // The port disappears from the fake and its info is cleared, and a removal notice is
            // queued for the registry.
            fake_.removePort("COM1");
            fake_.setPortInfo(1, serial::PortInfo{});
            fake_.pushNotice(kRemoval);
        };

        child<QPushButton>(*form_, "Button11")->click();
        serial::TSerThread::SetStartCheck(nullptr);
        // Info is cleared after the click in the thread-limit row too.
        fake_.setPortInfo(1, serial::PortInfo{});

        // Exactly one failure line, naming /dev/ttyUSB0 even in the row where COM1's info is
        // cleared during the pause.
        const QStringList lines = logLines(*form_).filter(QString::fromUtf8("lässt sich nicht"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(
                     QString::fromUtf8("Port COM1 (/dev/ttyUSB0) lässt sich nicht öffnen: ")),
                 qPrintable(lines[0]));
        // The port stays closed, with the rate set back to 708923.
        QVERIFY(!form_->ser()->Active());
        QCOMPARE(form_->ser()->Baudrate(), 708923);
    }

    // The automatic reload follows the same rule: a file caught while the compiler still
    // writes it (no end record yet) is loaded but the device is not reset; once the file is
    // complete its date stamp changes and the reload resets the device.
    void automaticReloadResetsOnlyAfterAWholeFile() {
        watchWithReset();
        const QString path = QString::fromStdString(hexPath_);
        const QByteArray whole(kOneWordHex);
        // Only the first line is written, so the file has no end record yet.
        writeFile(path, whole.left(whole.indexOf('\n') + 1));
        form_->od()->SetFileName(hexPath_);
        fake_.clearCalls();
        // Timer1Timer is called directly; Timer1 is stopped in watchWithReset.
        form_->Timer1Timer();
        QCOMPARE(fake_.count("write"), 0);
        QVERIFY(logLines(*form_).constLast().startsWith(
            QString::fromUtf8("Gerät nicht zurückgesetzt: die Datei hat keine Ende-Markierung")));
        // A second tick on the still-partial file writes nothing either.
        form_->Timer1Timer();
        QCOMPARE(fake_.count("write"), 0);

        writeFile(path, whole);
        // Moving the write time 10 s ahead gives the whole file a new date stamp.
        touch(hexPath_, 10);
        form_->Timer1Timer();
        QCOMPARE(form_->windowTitle(), QString("Letzte Adresse: $000001"));
        // The reset command is the single write.
        QCOMPARE(fake_.count("write"), 1);
        QVERIFY(form_->ser()->Active());
    }

    // A file caught while the compiler writes it and finished within the same 2-second date
    // stamp: its stamp does not change, but it is loaded again, whole, and the device reset.
    void automaticReloadFollowsAFileFinishedWithinOneStamp() {
        watchWithReset();
        const QString path = QString::fromStdString(hexPath_);
        const QByteArray whole(kOneWordHex);
        // Rounds down to an even second: 1001 becomes 1000.
        const time_t evenSecond = time(nullptr) / 2 * 2;
        writeFile(path, whole.left(whole.indexOf('\n') + 1));
        setWriteTime(hexPath_, evenSecond, 0);
        form_->od()->SetFileName(hexPath_);
        fake_.clearCalls();
        form_->Timer1Timer();
        QCOMPARE(fake_.count("write"), 0);
        const int32_t stamp = form_->store().hex().fileDateStamp;

        writeFile(path, whole);
        // 0.9 s later in the same 2-second stamp, so fileDateStamp does not change.
        setWriteTime(hexPath_, evenSecond, 900000000);
        QCOMPARE(fileDateStamp(hexPath_), stamp);
        // The previous load was partial, so this tick loads again despite the unchanged stamp.
        form_->Timer1Timer();
        QCOMPARE(form_->windowTitle(), QString("Letzte Adresse: $000001"));
        QCOMPARE(fake_.count("write"), 1);
        // Whole now: an unchanged file is not loaded again.
        form_->Timer1Timer();
        QCOMPARE(fake_.count("write"), 1);
    }

    // Timer1: a new date stamp of the last file reloads it; a missing file only stores -1.
    void automaticReload() {
        // Timer1 is stopped, so only the ticks called here run; without reloadreset there is no
        // port activity.
        child<QTimer>(*form_, "Timer1")->stop();
        child<QCheckBox>(*form_, "reloadreset")->setChecked(false);
        auto* od = child<TOpenDialog>(*form_, "od");
        od->SetFileName(hexPath_);
        const QString loadLine = QString::fromStdString("Lade :  " + hexPath_);
        // reloaded checks whether the first log line is the load line, then clears the log so each
        // check sees only its own tick.
        const auto reloaded = [&] {
            const bool yes = logLines(*form_).value(0) == loadLine;
            child<QPushButton>(*form_, "Button8")->click();
            return yes;
        };

        form_->Timer1Timer();
        QVERIFY2(!reloaded(), "autoreload not ticked");
        child<QCheckBox>(*form_, "autoreload")->setChecked(true);
        form_->Timer1Timer();
        QVERIFY2(reloaded(), "first tick: the stamp differs from the start value");
        form_->Timer1Timer();
        QVERIFY2(!reloaded(), "unchanged file");

        touch(hexPath_, 10);
        form_->Timer1Timer();
        QVERIFY2(reloaded(), "touched file");

        const QByteArray content = QByteArray(kOneWordHex);
        QVERIFY(QFile::remove(QString::fromStdString(hexPath_)));
        form_->Timer1Timer();
        QVERIFY2(!reloaded(), "deleted file");
        // A missing file stores -1 as the stamp and loads nothing.
        QCOMPARE(form_->store().hex().fileDateStamp, -1);
        form_->Timer1Timer();
        QVERIFY2(!reloaded(), "still deleted");

        writeFile(QString::fromStdString(hexPath_), content);
        form_->Timer1Timer();
        // The restored file's stamp differs from -1, so it loads again.
        QVERIFY2(reloaded(), "restored file");
        QVERIFY(form_->store().hex().fileDateStamp >= 0);
    }

    // Every tick copies the menu group's enabled state to "Write all".
    void timer1MirrorsTheMenu() {
        auto* button2 = child<QPushButton>(*form_, "Button2");
        auto* menu = child<QGroupBox>(*form_, "menu");
        // Timer1's 500 ms ticks fall within QTRY's default timeout; the menu starts disabled.
        QTRY_VERIFY(!button2->isEnabledTo(menu));
        form_->setMenuEnabled(true);
        QTRY_VERIFY(button2->isEnabledTo(menu));
    }

    // The window closes its port before the dialogue and the store go, also while bytes arrive.
    void shutdownWhileReceiving() {
        openPort(1);
        // Fifty receive events are queued while the form is destroyed.
        for (int i = 0; i < 50; ++i) {
            fake_.pushReceived(std::vector<uint8_t>{7});
            fake_.pushEvents(serial::EV_RXCHAR);
        }
        form_.reset();
        // No port is left open after the form is gone.
        QCOMPARE(fake_.openCount(), 0);
        // Events still queued are processed after the form is gone.
        QCoreApplication::processEvents();
    }

    // Choosing the port again, or reloading with a reset, ends a write the device left
    // unfinished, so the device's next greeting is answered.
    void reopeningEndsAnUnfinishedTransfer() {
        activate(*form_);
        pick(*form_, 0);
        // The user's "Write all" puts the dialogue in mode 1.
        form_->Button2Click();
        QCOMPARE(form_->dialogue().mode(), 1);
        // Choosing the same entry again resets the dialogue to mode 0.
        pick(*form_, 0);
        QCOMPARE(form_->dialogue().mode(), 0);
        form_->Button2Click();
        child<QCheckBox>(*form_, "reloadreset")->setChecked(true);
        form_->od()->SetFileName(hexPath_);
        // A reload with a reset resets it as well.
        form_->Button11Click();
        QCOMPARE(form_->dialogue().mode(), 0);
    }

    // No path that closes, removes or destroys the port sits out the 3000 ms pause after
    // "FERTIG!": each stops the event thread, which is in the pause, and waits for it.
    void pauseCutShort_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("window closed") << QString("close");
        QTest::newRow("port chosen again") << QString("pick");
        QTest::newRow("reload") << QString("reload");
        QTest::newRow("unplugged") << QString("unplug");
    }
    void pauseCutShort() {
        QFETCH(QString, how);
        form_.reset();
        // A form made with the default sleeper, which takes real time.
        form_ = std::make_unique<TForm1>();  // the real, interruptible sleeper
        activate(*form_);
        pick(*form_, 0);
        QVERIFY(form_->ser()->Active());
        form_->od()->SetFileName(hexPath_);
        form_->Button2Click();
        // After "Write all", the byte 2 brings "FERTIG!".
        fake_.pushReceived(std::vector<uint8_t>{2});
        fake_.pushEvents(serial::EV_RXCHAR);
        // The elapsed time counts from here, while the event thread is in the pause.
        QTRY_COMPARE(form_->windowTitle(), QString("FERTIG!"));
        QElapsedTimer closing;
        closing.start();
        qint64 limitMs = 1000;  // well short of the pause; the margin is for a loaded machine
        if (how == "close") {
            form_.reset();
            QCOMPARE(fake_.openCount(), 0);
        } else if (how == "pick") {
            pick(*form_, 0);
            QVERIFY(form_->ser()->Active());
        } else if (how == "reload") {
            limitMs += 500;  // the reload's own wait before it closes the port
            child<QPushButton>(*form_, "Button11")->click();
            QVERIFY(form_->ser()->Active());
        } else {
            fake_.removePort("COM1");
            fake_.pushNotice(kRemoval);
            // The removal notice is handled asynchronously; that wait counts toward the 1000 ms
            // limit too.
            QTRY_VERIFY_WITH_TIMEOUT(!form_->ser()->Active(), 5000);
        }
        QVERIFY2(closing.elapsed() < limitMs,
                 qPrintable(QString("the GUI thread was held %1 ms").arg(closing.elapsed())));
    }

  private:
    void openPort(int number) {
        form_->ser()->SetCOMPort(number);
        // The port must open; the bytes written so far are cleared, so checks see only later
        // output.
        QVERIFY(form_->ser()->Open());
        fake_.clearWritten();
    }

    // Timer1 driven by hand, the port open, automatic reload with reset ticked.
    void watchWithReset() {
        child<QTimer>(*form_, "Timer1")->stop();
        openPort(1);
        child<QCheckBox>(*form_, "reloadreset")->setChecked(true);
        child<QCheckBox>(*form_, "autoreload")->setChecked(true);
    }

    static void setWriteTime(const std::string& path, time_t seconds, long nanoseconds) {
        // The stamp is set to the second and nanoseconds given.
        QVERIFY(kestrova::testing::setModificationTime(path, seconds, nanoseconds));
    }

    static void touch(const std::string& path, int secondsAhead) {
        // The write time is moved secondsAhead into the future, so its stamp differs from the
        // current one.
        QVERIFY(kestrova::testing::setModificationTime(path, std::time(nullptr) + secondsAhead));
    }

    // The fake platform installed in main, shared with the serial module for the whole run.
    FakeSerialPlatform& fake_;
    // Emplaced in init and reset in cleanup, so each test has its own folder.
    std::optional<QTemporaryDir> dir_;
    std::string hexPath_;
    // Declared before form_ so it is destroyed after the form, which keeps a pointer to it.
    std::unique_ptr<RecordingSleeper> sleeper_;
    std::unique_ptr<TForm1> form_;
};

int main(int argc, char** argv) {
    // The application object exists before any widget is made.
    TApplication app(argc, argv);
    FakeSerialPlatform fake;
    fake.addPort("COM1");
    fake.addPort("COM2");
    // The fake, with COM1 and COM2, serves as platform and port directory before the serial module
    // is made.
    serial::setPlatform(&fake);
    serial::setPortDirectory(&fake);
    int result = 0;
    {
        serial::SerialModule module;
        TestWindow test(fake);
        result = QTest::qExec(&test, argc, argv);
    }
    serial::setPlatform(nullptr);
    serial::setPortDirectory(nullptr);
    return result;
}

#include "test_window.moc"
