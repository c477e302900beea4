#pragma once

#include <QWidget>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/firmware_store.h"
#include "firmware/intel_hex.h"
#include "protocol/bootloader_io.h"
#include "protocol/dialogue.h"
#include "protocol/link/write_port.h"
#include "serial/Serial.h"
#include "ui/open_dialog.h"

class QTimer;
namespace Ui {
class TForm1;
}

namespace kestrova {

// The main window. It owns the widgets (ui/Unit1.ui), the serial port ser, the dialog od, the
// timers, the firmware store and the bootloader dialogue, and adapts them to each other: every
// handler is a thin call into the core.
//
// As the dialogue's view it may be called from the port's event thread: widget updates are then
// queued to the GUI thread in call order, and the check boxes and the key are read from copies
// that the GUI thread keeps current.
class TForm1 : public QWidget, public BootloaderView {
    Q_OBJECT
  public:
    // sleeper: the pause after "FERTIG!" and the reload's 500 ms; nullptr sleeps for real.
    explicit TForm1(QWidget* parent = nullptr, Sleeper* sleeper = nullptr);
    ~TForm1() override;

    serial::TSerial* ser() const { return ser_; }
    TOpenDialog* od() const { return od_; }
    QTimer* Timer1() const { return timer1_; }
    QTimer* Timer2() const { return timer2_; }
    FirmwareStore& store() { return store_; }
    Dialogue& dialogue() { return *dialogue_; }

    // Handlers, named after widget and event.
    void FormCreate();
    void FormActivate();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void Button8Click();
    void Button9Click();
    void Button10Click();
    void Button11Click();
    void Timer1Timer();
    void SerPortComboBox1Change(QObject* sender);
    void serRxChar(QObject* sender);
    void ApplicationEvents1Exception(std::exception_ptr error);

    // The core's operations on this window's store and log.
    void dointel(std::string_view line);
    LoadResult LoadHex(const std::string& path, int32_t limit);
    void TransmittBlock(int32_t block);

    // BootloaderView
    void setStatus(const std::string& text) override;
    void appendLog(const std::string& line) override;
    void clearLog() override;
    void appendStatusToLog() override;
    void setMenuEnabled(bool enabled) override;
    void startTimer2() override;
    void stopTimer2() override;
    bool autoWrite() const override { return autoWrite_; }
    bool releaseAfterWrite() const override { return release_; }
    std::string key() const override;
    bool firmwareLoaded() const override { return firmwareLoaded_; }

  protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    class ThreadSleeper;

    void createSer();
    // OnChange of the selector: SerPortComboBox1Change behind the exception sink.
    void selectorChanged(QObject* sender);
    void connectHandlers();
    // "Lade HEX" without the handler frame: nothing when the dialog was cancelled.
    std::optional<LoadResult> chooseAndLoadHex();
    void sendReset();
    // Open on ser; an event thread that cannot be started (a thread limit) is one more failed
    // open: the port stays closed and its open error says why.
    bool openSer();
    // Opens ser. When a port is chosen and does not open, one log line names the port, its
    // device (knownDevice when the platform no longer knows it) and the reason; false then.
    bool openOrReport(const std::string& knownDevice = {});
    // Logs the rate check of the port just opened (serial::LineRateWarning) when it has a line.
    void logLineRate();
    // Runs f on the GUI thread: at once when called there, else queued behind earlier calls.
    template <class F>
    void onGuiThread(F&& f);

    std::unique_ptr<Ui::TForm1> ui;
    std::unique_ptr<ThreadSleeper> ownSleeper_;
    Sleeper* sleeper_;
    FirmwareStore store_;
    serial::TSerial* ser_ = nullptr;
    std::unique_ptr<SerialBootloaderPort> port_;
    std::unique_ptr<Dialogue> dialogue_;
    TOpenDialog* od_ = nullptr;
    // The last chosen file as it was when "reload" loaded it only in part (no end record yet,
    // a failing line, a read error): Timer1 loads it again as soon as it changes, also within
    // one date stamp, so a file the compiler finishes in the same 2 seconds is not left half
    // loaded.
    std::optional<FileVersion> partlyLoaded_;
    QTimer* timer1_ = nullptr;
    QTimer* timer2_ = nullptr;

    // Copies for the event thread, kept current by the widgets' signals.
    std::atomic<bool> autoWrite_{false};
    std::atomic<bool> release_{false};
    // Whether the last load attempt ("ROM laden", "Lade HEX", "reload") left a whole firmware;
    // none since start counts as none. A cancelled dialog is no attempt and changes nothing.
    std::atomic<bool> firmwareLoaded_{false};
    mutable std::mutex mutex_;
    std::string key_;     // guarded by mutex_
    std::string status_;  // guarded by mutex_: the status line as the latest setStatus left it

    // Distances of the anchored widgets' far edges from the client area's right and bottom.
    int memoRight_ = 0, memoBottom_ = 0, menuBottom_ = 0;
    bool activated_ = false;
    bool inActivate_ = false;
};

}  // namespace kestrova
