// The port selector against a registry on the recording platform: ports COM3 and COM12.

#include <QApplication>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>
#include <QWheelEvent>

#include <memory>
#include <vector>

#include "serial/SerDlgs.h"
#include "serial/Serial.h"
#include "serial/platform/fake/fake_platform.h"

using namespace kestrova::serial;

namespace {

// Notice codes that plug passes to pushNotice, one for a port added and one for a port removed;
// plug also uses them to choose between adding and removing.
constexpr uint16_t kArrival = 0x8000;
constexpr uint16_t kRemoval = 0x8004;

// Entry texts in list order, for comparison with a QStringList.
QStringList entries(const QComboBox& box) {
    QStringList out;
    for (int i = 0; i < box.count(); ++i) out << box.itemText(i);
    return out;
}

// What the toolkit does when the user chooses an entry in the list.
void pick(QComboBox& box, int index) {
    // setCurrentIndex alone never emits activated, so the emit stands in for the user's choice,
    // which is the signal the selector reacts to.
    box.setCurrentIndex(index);
    emit box.activated(index);
}

// Records each OnChange with the bound object's port number at that moment.
class ChangeRecorder : public QObject {
  public:
    // The pointer is only read, not owned; without one, each call records -1 as the port.
    explicit ChangeRecorder(const TCustomSerial* serial = nullptr) : serial_(serial) {}
    void OnChange(QObject* sender) {
        senders.push_back(sender);
        ports.push_back(serial_ ? serial_->COMPort() : -1);
    }
    std::vector<QObject*> senders;
    std::vector<int> ports;

  private:
    const TCustomSerial* serial_;
};

}  // namespace

// Each slot runs against the one FakeSerialPlatform that main() installed with COM3 and COM12;
// plug() changes it and waits for COMManager to notice.
class TestSerPortComboBox : public QObject {
    Q_OBJECT
  public:
    explicit TestSerPortComboBox(FakeSerialPlatform& fake) : fake_(fake) {}

  private slots:
    void initTestCase() { COMManager->ScanPorts(99); }
    // Restores whichever port a test unplugged, COM12 under its device-path name, and checks that
    // the count is back to two.
    void cleanup() {
        // Every test starts with both ports present.
        if (!COMManager->PortExists(12))
            plug("\\\\.\\COM12", kArrival);
        if (!COMManager->PortExists(3))
            plug("COM3", kArrival);
        QCOMPARE(COMManager->Count(), 2);
    }

    // A selector shows no entry (-1) unless a bound serial's port is in the list: port 3 sits at
    // index 0 and port 12 at index 1.
    void entriesAndSelection_data() {
        QTest::addColumn<bool>("bound");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("selected");
        QTest::newRow("no serial bound") << false << 0 << -1;
        QTest::newRow("COMPort 0") << true << 0 << -1;
        QTest::newRow("COMPort 3") << true << 3 << 0;
        QTest::newRow("COMPort 12") << true << 12 << 1;
    }
    void entriesAndSelection() {
        QFETCH(bool, bound);
        QFETCH(int, port);
        QFETCH(int, selected);
        QWidget owner;
        TSerial ser;
        ser.SetCOMPort(port);
        // owner, as the parent widget, deletes the box.
        auto* box = new TSerPortComboBox(&owner);
        QCOMPARE(box->parentWidget(), &owner);
        QVERIFY(!box->isEditable());
        if (bound)
            box->SetSerial(&ser);
        box->Loaded();
        // Numeric order puts COM3 before COM12, although COM12 was registered under its
        // device-path name and text order would put it first.
        QCOMPARE(entries(*box), QStringList({"COM3", "COM12"}));
        QCOMPARE(box->currentIndex(), selected);
    }

    void toolTips() {
        PortInfo usb;
        usb.devicePath = "/dev/ttyUSB0";
        usb.product = "FT232R USB UART";
        usb.serialNumber = "A50285BI";
        // Port info is keyed by port number.
        fake_.setPortInfo(12, usb);
        PortInfo plain;
        plain.devicePath = "/dev/ttyS0";
        fake_.setPortInfo(3, plain);
        QWidget owner;
        TSerPortComboBox box(&owner);
        box.Loaded();
        QCOMPARE(box.itemData(0, Qt::ToolTipRole).toString(), QString("/dev/ttyS0"));
        // The tip shows path, product and serial number, one per line, with the serial after
        // "Seriennummer: "; a port with only a path shows just the path.
        QCOMPARE(box.itemData(1, Qt::ToolTipRole).toString(),
                 QString("/dev/ttyUSB0\nFT232R USB UART\nSeriennummer: A50285BI"));
    }

    // The port goes to the bound object before OnChange fires; choosing the entry that is
    // already shown counts as a choice as well.
    void pickingHandsThePortOverBeforeOnChange_data() {
        // portAtChange is what ChangeRecorder reads from the serial inside OnChange: the picked
        // port, even when the shown entry is picked again or nothing was shown.
        QTest::addColumn<int>("startPort");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("portAtChange");
        QTest::newRow("COM12 shown, COM3 picked") << 12 << 0 << 3;
        QTest::newRow("COM3 shown, COM12 picked") << 3 << 1 << 12;
        QTest::newRow("entry already shown picked") << 12 << 1 << 12;
        QTest::newRow("nothing shown, COM3 picked") << 0 << 0 << 3;
    }
    void pickingHandsThePortOverBeforeOnChange() {
        QFETCH(int, startPort);
        QFETCH(int, position);
        QFETCH(int, portAtChange);
        QWidget owner;
        TSerial ser;
        ser.SetCOMPort(startPort);
        ChangeRecorder recorder(&ser);
        TSerPortComboBox box(&owner);
        box.SetSerial(&ser);
        box.SetOnChange(TNotifyEvent(&recorder, &ChangeRecorder::OnChange));
        box.Loaded();
        pick(box, position);
        // Exactly one OnChange, with the box as sender and the picked port already in the serial.
        QCOMPARE(recorder.ports, std::vector<int>{portAtChange});
        QCOMPARE(recorder.senders, std::vector<QObject*>{&box});
        QCOMPARE(ser.COMPort(), portAtChange);
        QVERIFY(!ser.Active());  // the selector only hands the number over
    }

    void keyboardChoiceIsAChoice() {
        QWidget owner;
        TSerial ser;
        ser.SetCOMPort(12);
        ChangeRecorder recorder(&ser);
        TSerPortComboBox box(&owner);
        box.SetSerial(&ser);
        box.SetOnChange(TNotifyEvent(&recorder, &ChangeRecorder::OnChange));
        box.Loaded();
        // From COM12 the up key moves to COM3, which counts as a choice and fires one OnChange.
        QTest::keyClick(&box, Qt::Key_Up);
        QCOMPARE(recorder.ports, std::vector<int>{3});
    }

    // One notch of the wheel over the selector while the focus is elsewhere (the log, as in the
    // window) must not change the port: only a selector with focus turns.
    void wheelTurnsOnlyAFocusedSelector_data() {
        QTest::addColumn<bool>("focused");
        QTest::addColumn<std::vector<int>>("changes");
        QTest::addColumn<int>("port");
        // Without focus, the wheel leaves COM3 selected and fires nothing; with focus, one notch
        // down moves to COM12.
        QTest::newRow("focus in the log") << false << std::vector<int>{} << 3;
        QTest::newRow("focus in the selector") << true << std::vector<int>{12} << 12;
    }
    void wheelTurnsOnlyAFocusedSelector() {
        QFETCH(bool, focused);
        QFETCH(std::vector<int>, changes);
        QFETCH(int, port);
        QWidget owner;
        auto* log = new QPlainTextEdit(&owner);
        TSerial ser;
        ser.SetCOMPort(3);
        ChangeRecorder recorder(&ser);
        auto* box = new TSerPortComboBox(&owner);
        box->move(0, 200);
        box->SetSerial(&ser);
        box->SetOnChange(TNotifyEvent(&recorder, &ChangeRecorder::OnChange));
        box->Loaded();
        owner.show();
        owner.activateWindow();
        // Focus only reaches a widget in an active window, so the window is shown and activated
        // before setFocus.
        QVERIFY(QTest::qWaitForWindowActive(&owner));
        (focused ? static_cast<QWidget*>(box) : log)->setFocus();
        // QTRY polls the event loop until focus has settled.
        QTRY_COMPARE(box->hasFocus(), focused);

        const QPointF inside = box->rect().center();
        // One notch is an angle delta of -120, turning the wheel down over the selector's centre.
        QWheelEvent notch(inside, box->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(box, &notch);
        QCOMPARE(recorder.ports, changes);
        QCOMPARE(ser.COMPort(), port);
        QCOMPARE(box->currentIndex(), port == 3 ? 0 : 1);
        // StrongFocus rather than WheelFocus, so the wheel cannot give the selector focus by
        // itself.
        QCOMPARE(box->focusPolicy(), Qt::StrongFocus);
    }

    void selectionFromCodeIsNoChoice() {
        QWidget owner;
        TSerial ser;
        ser.SetCOMPort(12);
        ChangeRecorder recorder(&ser);
        TSerPortComboBox box(&owner);
        box.SetSerial(&ser);
        box.SetOnChange(TNotifyEvent(&recorder, &ChangeRecorder::OnChange));
        box.Loaded();
        // A change from code emits no activated, so neither OnChange nor the port moves;
        // RefreshList then reselects the bound port 12.
        box.setCurrentIndex(0);
        box.RefreshList();
        QVERIFY(recorder.ports.empty());
        QCOMPARE(ser.COMPort(), 12);
        QCOMPARE(box.currentIndex(), 1);
    }

    void withoutSerialPickingOnlyFiresOnChange() {
        QWidget owner;
        ChangeRecorder recorder;
        TSerPortComboBox box(&owner);
        box.SetOnChange(TNotifyEvent(&recorder, &ChangeRecorder::OnChange));
        box.Loaded();
        // With no serial bound, picking still fires OnChange once.
        pick(box, 1);
        QCOMPARE(recorder.senders.size(), size_t(1));
    }

    void unplugAndReplug() {
        QWidget owner;
        TSerial ser;
        ser.SetCOMPort(12);
        TSerPortComboBox box(&owner);
        box.SetSerial(&ser);
        box.Loaded();
        QCOMPARE(box.currentIndex(), 1);

        // The notice is handled through the event loop, so the list change is awaited with QTRY.
        plug("\\\\.\\COM12", kRemoval);
        QTRY_COMPARE(entries(box), QStringList({"COM3"}));
        // The bound port left the list, so nothing is shown, yet the serial keeps 12.
        QCOMPARE(box.currentIndex(), -1);
        QCOMPARE(ser.COMPort(), 12);

        plug("\\\\.\\COM12", kArrival);
        QTRY_COMPARE(entries(box), QStringList({"COM3", "COM12"}));
        // When it comes back, port 12 is reselected from the serial without opening it.
        QCOMPARE(box.currentIndex(), 1);
        QVERIFY(!ser.Active());
    }

    void emptyRegistryHandsOverPortZero() {
        QWidget owner;
        TSerial ser;
        ser.SetCOMPort(3);
        ChangeRecorder recorder(&ser);
        TSerPortComboBox box(&owner);
        box.SetSerial(&ser);
        box.SetOnChange(TNotifyEvent(&recorder, &ChangeRecorder::OnChange));
        box.Loaded();
        plug("COM3", kRemoval);
        plug("\\\\.\\COM12", kRemoval);
        QTRY_COMPARE(box.count(), 0);
        // With no entries, activated is emitted directly, and the port handed over is 0.
        emit box.activated(0);
        QCOMPARE(recorder.ports, std::vector<int>{0});
    }

    void twoSelectorsFollowEveryChange() {
        QWidget owner;
        TSerial serA, serB;
        serA.SetCOMPort(3);
        serB.SetCOMPort(12);
        TSerPortComboBox boxA(&owner), boxB(&owner);
        boxA.SetSerial(&serA);
        boxB.SetSerial(&serB);
        boxA.Loaded();
        boxB.Loaded();
        QCOMPARE(boxA.currentIndex(), 0);
        QCOMPARE(boxB.currentIndex(), 1);

        // boxA's port 3 goes, so it shows nothing, while boxB's COM12 moves up from index 1 to 0.
        plug("COM3", kRemoval);
        QTRY_COMPARE(entries(boxA), QStringList({"COM12"}));
        QTRY_COMPARE(entries(boxB), QStringList({"COM12"}));
        QCOMPARE(boxA.currentIndex(), -1);
        QCOMPARE(boxB.currentIndex(), 0);

        // On return, each selector reselects its own serial's port.
        plug("COM3", kArrival);
        QTRY_COMPARE(boxA.count(), 2);
        QTRY_COMPARE(boxB.count(), 2);
        QCOMPARE(boxA.currentIndex(), 0);
        QCOMPARE(boxB.currentIndex(), 1);
    }

    // The bound object may go first: the selector forgets it instead of reading a dead object.
    void serialDestroyedBeforeTheSelector() {
        QWidget owner;
        auto ser = std::make_unique<TSerial>();
        ser->SetCOMPort(12);
        ChangeRecorder recorder;
        TSerPortComboBox box(&owner);
        box.SetSerial(ser.get());
        box.SetOnChange(TNotifyEvent(&recorder, &ChangeRecorder::OnChange));
        box.Loaded();
        // Destroying the serial clears the selector's binding, so Serial() reads null.
        ser.reset();
        QCOMPARE(box.Serial(), nullptr);
        // A refresh without a bound serial leaves no selection, yet picking still fires OnChange.
        COMManager->NotifyListeners();
        QCOMPARE(box.currentIndex(), -1);
        pick(box, 0);
        QCOMPARE(recorder.senders.size(), size_t(1));
    }

    // A listener from construction to destruction, and only its own registration goes.
    void listenerLifetime() {
        QWidget owner;
        TSerPortComboBox stays(&owner);
        auto* goes = new TSerPortComboBox(&owner);
        // Construction alone registers RefreshList as a listener; after delete, goes is only
        // compared as an address.
        QVERIFY(COMManager->HasListener(TListener(goes, &TSerPortComboBox::RefreshList)));
        delete goes;
        QVERIFY(!COMManager->HasListener(TListener(goes, &TSerPortComboBox::RefreshList)));
        QVERIFY(COMManager->HasListener(TListener(&stays, &TSerPortComboBox::RefreshList)));
        // stays, never Loaded, fills its list from the notification alone.
        COMManager->NotifyListeners();
        QCOMPARE(stays.count(), 2);
    }

  private:
    // Adds or removes a port device and sends the notice, as a plugged or pulled adapter does.
    void plug(const std::string& name, uint16_t event) {
        // The count before the change lets QTRY_VERIFY wait until COMManager has taken the notice
        // in.
        const int before = COMManager->Count();
        if (event == kArrival)
            fake_.addPort(name);
        else
            fake_.removePort(name);
        fake_.pushNotice(event);
        QTRY_VERIFY(COMManager->Count() != before);
    }

    FakeSerialPlatform& fake_;
};

int main(int argc, char** argv) {
    // QApplication must exist before any widget is made.
    QApplication app(argc, argv);
    FakeSerialPlatform fake;
    // The fake starts with both ports, COM12 under its device-path name, and is installed as
    // platform and port directory before SerialModule is built.
    fake.addPort("COM3");
    fake.addPort("\\\\.\\COM12");
    setPlatform(&fake);
    setPortDirectory(&fake);
    int result = 0;
    {
        SerialModule module;
        TestSerPortComboBox test(fake);
        result = QTest::qExec(&test, argc, argv);
    }
    setPlatform(nullptr);
    setPortDirectory(nullptr);
    return result;
}

#include "test_serdlgs.moc"
