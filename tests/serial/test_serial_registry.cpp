// The port registry on the fake platform: scans, rescans, device-change notices, listeners.

#include <gtest/gtest.h>

#include <stdexcept>

#include <QDate>

#include "tests/serial/serial_test_support.h"

namespace kestrova::serial {
namespace {

using testing::FakePortsTest;
using testing::pumpUntil;
using testing::Recorder;

// DeviceChange compares its message and event arguments against these codes; the cases below also
// pass other values (0x0218, 0x8001) to show that a message or event not matching them starts no
// rescan.
constexpr uint16_t kDeviceChange = 0x0219;
constexpr uint16_t kArrival = 0x8000;
constexpr uint16_t kRemoval = 0x8004;

// Renders the registry list in index order as "Name=number", such as "COM3=3", so one vector
// comparison checks both the names and the numbers; an empty list gives an empty vector.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (int i = 0; i < COMManager->Count(); ++i)
        out.push_back(COMManager->Name(i) + "=" + std::to_string(COMManager->PortNumberAt(i)));
    return out;
}

// The fixture's own recorder goes on the listener chain after the base fixture has built the
// module, and comes off again before the base teardown runs, so every test starts with exactly
// this one listener registered.
class Registry : public FakePortsTest {
  protected:
    void SetUp() override {
        FakePortsTest::SetUp();
        COMManager->AddListener(TListener(&listener, &Recorder::Listener));
    }
    void TearDown() override {
        COMManager->RemoveListener(TListener(&listener, &Recorder::Listener));
        FakePortsTest::TearDown();
    }
    Recorder listener;
};

// Construction creates the device monitor first and then probes COM1 to COM4 once each; on the
// fake only COM3 answers. The watcher window's name starts with "Ser" and contains the current
// year modulo 100.
TEST_F(Registry, ConstructionScansOneToFour) {
    EXPECT_EQ(names(), std::vector<std::string>{"COM3=3"});
    EXPECT_EQ(COMManager->ScanLimit(), 4);
    EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"createDeviceMonitor", "probe", "probe",
                                                          "probe", "probe"}));
    const std::string name = COMManager->MsgWindow()->Name();
    EXPECT_EQ(name.rfind("Ser", 0), 0u) << name;
    EXPECT_NE(name.find(std::to_string(QDate::currentDate().year() % 100)), std::string::npos)
        << name;
}

// ScanPorts only probes numbers above the current limit, so 0, -1 and 4 probe nothing and leave
// the limit at 4. A limit of 150 is clamped to 99: 5..9 take one probe each (5), and 10..99 take
// two each, short name and then device path (90 * 2 = 180), for 185 probes and one listener
// notice.
TEST_F(Registry, ScanLimits) {
    const struct {
        int limit;
        int probes;      // probe calls made
        size_t notices;  // listener calls
        int scanLimitAfter;
    } steps[] = {
        {0, 0, 0, 4},
        {-1, 0, 0, 4},
        {4, 0, 0, 4},
        // 5..9 once each; 10..99 twice, except COM12's device path answering the second
        {150, 5 + 90 * 2, 1, 99},
        {99, 0, 0, 99},
    };
    // Calls and notices are cleared per step, but the scan limit carries over, which is why the
    // last step (99 after 99) probes nothing.
    for (const auto& s : steps) {
        fake.clearCalls();
        listener.clear();
        COMManager->ScanPorts(s.limit);
        EXPECT_EQ(fake.count("probe"), s.probes) << s.limit;
        EXPECT_EQ(listener.size(), s.notices) << s.limit;
        EXPECT_EQ(COMManager->ScanLimit(), s.scanLimitAfter) << s.limit;
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"COM3=3", "COM12=12"}));
}

// A two-digit number is probed first by its short name and then by its device path; the device
// path is only tried when the short name gives no answer.
TEST_F(Registry, ShortNameAndDevicePathBothAnswerForTwoDigits) {
    COMManager->ScanPorts(99);
    std::vector<std::string> probed;
    for (const auto& c : fake.calls())
        if (c.op == "probe" && c.name.find("12") != std::string::npos)
            probed.push_back(c.name);
    EXPECT_EQ(probed, (std::vector<std::string>{"COM12", "\\\\.\\COM12"}));

    // Only the short name answering: the device path is not asked.
    FakeSerialPlatform shortOnly;
    shortOnly.addPort("COM12");
    // The module is built against whatever platform and port directory are set, so it is torn down
    // before they change and rebuilt after. shortOnly is a local that is destroyed when the test
    // ends, so the fixture's fake is put back under a fresh module first.
    module.reset();
    setPlatform(&shortOnly);
    setPortDirectory(&shortOnly);
    module = std::make_unique<SerialModule>();
    COMManager->ScanPorts(12);
    EXPECT_EQ(names(), std::vector<std::string>{"COM12=12"});
    for (const auto& c : shortOnly.calls()) EXPECT_NE(c.name, "\\\\.\\COM12");
    module.reset();
    setPlatform(&fake);
    setPortDirectory(&fake);
    module = std::make_unique<SerialModule>();
}

// IndexOfPort gives the position in the list (COM3 at 0, COM12 at 1) and -1 for an unlisted
// number; OwnerAt gives the open TSerial at that position, or nullptr.
TEST_F(Registry, LookupsAndOwner) {
    COMManager->ScanPorts(99);
    EXPECT_TRUE(COMManager->PortExists(12));
    EXPECT_FALSE(COMManager->PortExists(4));
    EXPECT_EQ(COMManager->IndexOfPort(12), 1);
    EXPECT_EQ(COMManager->IndexOfPort(4), -1);

    TSerial ser;
    ser.SetCOMPort(12);
    ASSERT_TRUE(ser.Open());
    EXPECT_EQ(COMManager->OwnerAt(1), &ser);
    EXPECT_EQ(COMManager->OwnerAt(0), nullptr);

    // UpdateOwner with a port number that has no list entry leaves every owner as it was.
    TSerial stranger;
    stranger.SetCOMPort(0);
    COMManager->UpdateOwner(&stranger);  // COMPort not listed: nothing changes
    EXPECT_EQ(COMManager->OwnerAt(1), &ser);
    ser.Close();
    EXPECT_EQ(COMManager->OwnerAt(1), nullptr);
}

// Rescan returns false when the set of ports is unchanged, though its scan still notifies the
// listeners once. It returns true when the set differs, even with an equal count. An owner whose
// port survives keeps it; an owner whose port vanishes gets OnCOMRemoved with itself as sender and
// ends inactive.
TEST_F(Registry, RescanCarriesOwnersOverAndAnswersChange) {
    COMManager->ScanPorts(99);
    TSerial ser;
    Recorder removed;
    ser.SetOnCOMRemoved(TNotifyEvent(&removed, &Recorder::Removed));
    ASSERT_TRUE(ser.Open());  // COM3

    listener.clear();
    EXPECT_FALSE(COMManager->Rescan());
    EXPECT_EQ(COMManager->OwnerAt(0), &ser);
    EXPECT_EQ(listener.size(), 1u) << "the scan inside Rescan notifies";

    // Equal counts: COM12 vanishes, COM7 arrives.
    fake.removePort("\\\\.\\COM12");
    fake.addPort("COM7");
    EXPECT_TRUE(COMManager->Rescan());
    EXPECT_EQ(names(), (std::vector<std::string>{"COM3=3", "COM7=7"}));
    EXPECT_EQ(COMManager->OwnerAt(0), &ser);
    EXPECT_EQ(removed.size(), 0u);

    fake.removePort("COM3");
    EXPECT_TRUE(COMManager->Rescan());
    EXPECT_EQ(removed.log(), std::vector<std::string>{"Removed"});
    EXPECT_EQ(removed.lastSender(), &ser);
    EXPECT_FALSE(ser.Active());
}

TEST_F(Registry, DeviceChangeTests) {
    COMManager->ScanPorts(99);
    Recorder events;
    // The recorder's RxChar and TxEmpty methods only serve as labels here: "RxChar" in the log
    // marks an arrival call and "TxEmpty" a removal call.
    COMManager->SetOnCOMArrival(TNotifyEvent(&events, &Recorder::RxChar));
    COMManager->SetOnCOMRemoval(TNotifyEvent(&events, &Recorder::TxEmpty));
    // COM5 is added before any case runs, so the first case that rescans ("port arrived") is the
    // one that finds it. The later rescans then see no change: no arrival event fires and the
    // listeners get one notice instead of two.
    fake.addPort("COM5");
    const struct {
        const char* name;
        uint16_t message, event;
        uint32_t deviceType;
        bool rescans;
        std::vector<std::string> events;
        size_t notices;
    } cases[] = {
        {"other message", 0x0218, kArrival, 3, false, {}, 0},
        {"other event", kDeviceChange, 0x8001, 3, false, {}, 0},
        {"not a port", kDeviceChange, kArrival, 2, false, {}, 0},
        {"port arrived", kDeviceChange, kArrival, 3, true, {"RxChar"}, 2},
        {"nothing changed", kDeviceChange, kArrival, 3, true, {}, 1},
        {"removal, nothing changed", kDeviceChange, kRemoval, 3, true, {}, 1},
    };
    for (const auto& c : cases) {
        fake.clearCalls();
        events.clear();
        listener.clear();
        COMManager->DeviceChange(c.message, c.event, c.deviceType);
        EXPECT_EQ(fake.count("probe") > 0, c.rescans) << c.name;
        EXPECT_EQ(events.log(), c.events) << c.name;
        EXPECT_EQ(listener.size(), c.notices) << c.name;
    }
    // A removal that does change the list fires OnCOMRemoval once and notifies the listeners
    // twice, mirroring an arrival.
    fake.removePort("COM5");
    events.clear();
    listener.clear();
    COMManager->DeviceChange(kDeviceChange, kRemoval, 3);
    EXPECT_EQ(events.log(), std::vector<std::string>{"TxEmpty"});
    EXPECT_EQ(listener.size(), 2u);
}

// An arrival handler that throws is called once and then unassigned. The exception does not leave
// DeviceChange, the listeners still get both notices, and the next arrival (COM6) no longer
// reaches the handler.
TEST_F(Registry, RaisingArrivalHandlerIsUnassigned) {
    COMManager->ScanPorts(99);
    Recorder events;
    events.action = [](const std::string&) { throw std::runtime_error("handler"); };
    COMManager->SetOnCOMArrival(TNotifyEvent(&events, &Recorder::RxChar));
    fake.addPort("COM5");
    listener.clear();
    COMManager->DeviceChange(kDeviceChange, kArrival, 3);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_FALSE(COMManager->OnCOMArrival());
    EXPECT_EQ(listener.size(), 2u) << "the listeners are still told";
    fake.addPort("COM6");
    COMManager->DeviceChange(kDeviceChange, kArrival, 3);
    EXPECT_EQ(events.size(), 1u);
}

// Registering the same listener for the same object twice leaves one entry, and removing an entry
// that is no longer there does nothing.
TEST_F(Registry, ListenerChain) {
    Recorder a, b;
    const TListener la(&a, &Recorder::Listener), lb(&b, &Recorder::Listener);
    COMManager->AddListener(la);
    COMManager->AddListener(la);
    COMManager->AddListener(lb);
    EXPECT_TRUE(COMManager->HasListener(la));
    COMManager->NotifyListeners();
    EXPECT_EQ(a.size(), 1u) << "one registration for the same operation and object";
    EXPECT_EQ(b.size(), 1u);

    COMManager->RemoveListener(TListener(&a, &Recorder::Listener));
    COMManager->RemoveListener(TListener(&a, &Recorder::Listener));  // no longer there
    EXPECT_FALSE(COMManager->HasListener(la));
    EXPECT_TRUE(COMManager->HasListener(lb));
    COMManager->NotifyListeners();
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 2u);
    COMManager->RemoveListener(lb);
}

// A throwing listener ends that walk: the fixture's listener before it was called, the one after
// it was not, and NotifyListeners still returns normally.
TEST_F(Registry, RaisingListenerStopsTheWalk) {
    Recorder raiser, after;
    raiser.action = [](const std::string&) { throw 42; };
    COMManager->AddListener(TListener(&raiser, &Recorder::Listener));
    COMManager->AddListener(TListener(&after, &Recorder::Listener));
    listener.clear();
    EXPECT_NO_THROW(COMManager->NotifyListeners());
    EXPECT_EQ(listener.size(), 1u);
    EXPECT_EQ(raiser.size(), 1u);
    EXPECT_EQ(after.size(), 0u);
    COMManager->RemoveListener(TListener(&raiser, &Recorder::Listener));
    COMManager->RemoveListener(TListener(&after, &Recorder::Listener));
}

// The chain may be changed from inside a listener during a walk. After the first walk, first has
// been called once and removed itself, while second and third are each called once and stay
// registered; the second walk reaches only second and third.
TEST_F(Registry, ListenersMayChangeTheChainWhileCalled) {
    Recorder first, second, third;
    const TListener l1(&first, &Recorder::Listener), l2(&second, &Recorder::Listener),
        l3(&third, &Recorder::Listener);
    first.action = [&](const std::string&) {
        COMManager->RemoveListener(l1);  // itself
        COMManager->RemoveListener(l2);  // one not reached yet
        COMManager->AddListener(l2);     // back at the end: called from the next walk on
    };
    COMManager->AddListener(l1);
    COMManager->AddListener(l2);
    COMManager->AddListener(l3);
    COMManager->NotifyListeners();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u) << "re-added during the walk, it is still registered";
    EXPECT_EQ(third.size(), 1u);
    COMManager->NotifyListeners();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 2u);
    COMManager->RemoveListener(l2);
    COMManager->RemoveListener(l3);
}

// A listener removed by an earlier listener in the same walk is not called in that walk.
TEST_F(Registry, RemovedDuringWalkIsSkipped) {
    Recorder first, second;
    const TListener l1(&first, &Recorder::Listener), l2(&second, &Recorder::Listener);
    first.action = [&](const std::string&) { COMManager->RemoveListener(l2); };
    COMManager->AddListener(l1);
    COMManager->AddListener(l2);
    COMManager->NotifyListeners();
    EXPECT_EQ(second.size(), 0u);
    COMManager->RemoveListener(l1);
}

// A removal notice from the platform reaches the registry through the event loop; the owner
// of the vanished port is told and its handle released.
TEST_F(Registry, HotPlugThroughTheEventLoop) {
    ASSERT_TRUE(COMManager->MsgWindow()->Watching());
    COMManager->ScanPorts(99);
    TSerial ser;
    Recorder removed, removal;
    ser.SetCOMPort(12);
    ser.SetOnCOMRemoved(TNotifyEvent(&removed, &Recorder::Removed));
    ser.SetOnRxChar(TNotifyEvent(&removed, &Recorder::RxChar));
    COMManager->SetOnCOMRemoval(TNotifyEvent(&removal, &Recorder::TxEmpty));
    ASSERT_TRUE(ser.Open());
    // The handle is kept before the removal so the test can check afterwards that the fake closed
    // it.
    const Handle h = ser.PlatformHandle();
    // Waits until the fake reports one waiter before the port is removed.
    ASSERT_TRUE(fake.waitForWaiters(1));

    listener.clear();
    fake.removePort("\\\\.\\COM12");
    fake.pushNotice(kRemoval);
    // Pumping the event loop lets the pushed notice reach the registry; the test waits for the
    // removal handler, then checks that the owner was closed, its event thread is gone and a send
    // on it returns 0.
    ASSERT_TRUE(pumpUntil([&] { return removal.size() == 1; }));
    EXPECT_EQ(removed.log(), std::vector<std::string>{"Removed"});
    EXPECT_FALSE(ser.Active());
    EXPECT_EQ(ser.EventThread(), nullptr);
    EXPECT_FALSE(fake.isOpen(h));
    EXPECT_EQ(listener.size(), 2u);
    EXPECT_EQ(names(), std::vector<std::string>{"COM3=3"});
    EXPECT_EQ(ser.SendData("x", 1), 0u);

    // A port that comes back rejoins the list, but its former owner is not reopened.
    fake.addPort("\\\\.\\COM12");
    fake.pushNotice(kArrival);
    ASSERT_TRUE(pumpUntil([&] { return COMManager->Count() == 2; }));
    EXPECT_FALSE(ser.Active()) << "the port stays closed until it is opened";
}

// A monitor that calls back instead of offering a descriptor (as the Windows one does) serves
// the registry the same way; the notices are read once the event loop is back, not inside the
// callback, which may run within any message dispatch.
TEST_F(Registry, HotPlugThroughAMonitorThatCallsBack) {
    // The device monitor is created while the module is constructed, so the callback mode must be
    // set before the module is rebuilt.
    module.reset();
    fake.setMonitorCallsBack(true);
    module = std::make_unique<SerialModule>();
    ASSERT_TRUE(COMManager->MsgWindow()->Watching());
    COMManager->ScanPorts(99);
    ASSERT_EQ(COMManager->Count(), 2);

    fake.removePort("\\\\.\\COM12");
    fake.pushNotice(kRemoval);
    // Right after pushNotice the count is unchanged, because the notice is only read once the
    // event loop runs.
    EXPECT_EQ(COMManager->Count(), 2) << "read inside the callback";
    ASSERT_TRUE(pumpUntil([&] { return COMManager->Count() == 1; }));
    fake.addPort("\\\\.\\COM12");
    fake.pushNotice(kArrival);
    ASSERT_TRUE(pumpUntil([&] { return COMManager->Count() == 2; }));
}

// When creating the device monitor fails, nothing is watched, but the scan at construction still
// lists COM2; later notices leave the list as it is.
TEST(RegistryWithoutMonitor, ScansButNoticesNothing) {
    FakeSerialPlatform fake;
    fake.addPort("COM2");
    fake.setMonitorFails(true);
    setPlatform(&fake);
    setPortDirectory(&fake);
    {
        SerialModule module;
        EXPECT_FALSE(COMManager->MsgWindow()->Watching());
        EXPECT_EQ(COMManager->Count(), 1);
        fake.addPort("COM3");
        fake.pushNotice(kArrival);
        QCoreApplication::processEvents();
        EXPECT_EQ(COMManager->Count(), 1);
    }
    // The platform and port directory are cleared only after the module's scope has ended, so no
    // later test sees this local fake.
    setPlatform(nullptr);
    setPortDirectory(nullptr);
}

// Windows gives each new adapter serial number a new COM number, up to 256. The window's list
// holds COM1..COM99 and names each port it leaves out once in the log, with how to give it a
// lower number; the flasher's scan takes every number.
TEST(RegistryAbove99, WindowNamesWhatItLeavesOutAndTheFlasherTakesAll) {
    // Raising the highest port number puts COM100 and COM256 within reach. ScanPorts(99) lists
    // only up to COM99 and logs one line for each port it leaves out, in ascending order. Rescans
    // from DeviceChange log only ports not logged before, so adding COM112 gives the third line.
    FakeSerialPlatform fake;
    fake.setHighestPort(kHighestWindowsPortNumber);
    for (const char* name : {"COM5", "COM99", "COM100", "COM256"}) fake.addPort(name);
    setPlatform(&fake);
    setPortDirectory(&fake);
    std::vector<std::string> said;
    {
        SerialModule module;
        COMManager->SetOnLog([&](const std::string& line) { said.push_back(line); });
        COMManager->ScanPorts(99);
        EXPECT_EQ(names(), (std::vector<std::string>{"COM5=5", "COM99=99"}));
        ASSERT_EQ(said.size(), 2u);
        for (const std::string port : {"COM100", "COM256"}) {
            const std::string& line = said[port == "COM100" ? 0 : 1];
            EXPECT_EQ(line.rfind(port + " fehlt in der Liste: sie reicht nur bis COM99.", 0), 0u)
                << line;
            EXPECT_NE(line.find("Geräte-Manager"), std::string::npos) << line;
            EXPECT_NE(line.find("COM-Anschlussnummer"), std::string::npos) << line;
        }
        // Once per port and run, whatever the rescans.
        COMManager->DeviceChange(kDeviceChange, kArrival, 3);
        fake.addPort("COM112");
        COMManager->DeviceChange(kDeviceChange, kArrival, 3);
        ASSERT_EQ(said.size(), 3u);
        EXPECT_EQ(said[2].rfind("COM112 fehlt", 0), 0u) << said[2];
        COMManager->SetOnLog(nullptr);
    }
    {
        SerialModule module;
        said.clear();
        COMManager->SetOnLog([&](const std::string& line) { said.push_back(line); });
        // In a fresh module, ScanAllPorts lists every number the platform reports, in ascending
        // order, and logs nothing.
        COMManager->ScanAllPorts();
        EXPECT_EQ(names(), (std::vector<std::string>{"COM5=5", "COM99=99", "COM100=100",
                                                     "COM112=112", "COM256=256"}));
        EXPECT_TRUE(said.empty());
        COMManager->SetOnLog(nullptr);
    }
    setPlatform(nullptr);
    setPortDirectory(nullptr);
}

TEST(RegistryWithoutMonitor, EmptyWindowNameWatchesNothing) {
    FakeSerialPlatform fake;
    setPlatform(&fake);
    setPortDirectory(&fake);
    {
        Recorder r;
        // A window built with an empty name never creates a device monitor, so it watches nothing.
        TMsgWindow window("", TDeviceChangeCallback());
        EXPECT_FALSE(window.Watching());
        EXPECT_EQ(fake.count("createDeviceMonitor"), 0);
    }
    setPlatform(nullptr);
    setPortDirectory(nullptr);
}

}  // namespace
}  // namespace kestrova::serial
