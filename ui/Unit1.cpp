#include "ui/Unit1.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSpinBox>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "firmware/rom_container.h"
#include "protocol/link/write_port.h"
#include "serial/platform/serial_platform.h"
#include "serial/ser_thread.h"
#include "ui/application.h"
#include "ui_Unit1.h"

namespace kestrova {

using serial::TSerial;

// Sleeps for real. The pause after "FERTIG!" runs on the port's event thread, and every path
// that closes, removes or destroys the port stops that thread and waits for it: stopping it
// ends the pause, so none of them freezes the window for its 3000 ms.
class TForm1::ThreadSleeper : public Sleeper {
  public:
    void sleepMs(int milliseconds) override { serial::TSerThread::Pause(milliseconds); }
};

TForm1::TForm1(QWidget* parent, Sleeper* sleeper)
    : QWidget(parent), ui(new Ui::TForm1), sleeper_(sleeper) {
    if (!sleeper_) {
        ownSleeper_ = std::make_unique<ThreadSleeper>();
        sleeper_ = ownSleeper_.get();
    }
    ui->setupUi(this);
    move(200, 180);
    // The layout was drawn for a narrower font: a label keeps its place but grows to show its
    // whole caption ("COM Port:" would lose its colon).
    for (QLabel* label : {ui->Label1, ui->Label2})
        label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
    // The window holds the keyboard focus itself until the user clicks a widget or presses Tab.
    // Qt would give it to the first widget, the port selector, and the first wheel notch over
    // the selector would then switch the port.
    setFocus();

    // Components in their stored order, then the references between them, then "loaded".
    createSer();
    timer1_ = new QTimer(this);
    timer1_->setObjectName(QStringLiteral("Timer1"));
    timer1_->setInterval(500);
    od_ = new TOpenDialog(this);
    od_->setObjectName(QStringLiteral("od"));
    od_->SetFilter("HEX|*.hex|ROM|*.rom");
    timer2_ = new QTimer(this);
    timer2_->setObjectName(QStringLiteral("Timer2"));
    timer2_->setInterval(100);
    // One tick per start: Button2Click stops it anyway, and a start while it runs is ignored.
    timer2_->setSingleShot(true);
    SetOnException([this](std::exception_ptr error) { ApplicationEvents1Exception(error); });
    // What the port registry has to say (also what it said before the window existed).
    serial::COMManager->SetOnLog([this](const std::string& line) { appendLog(line); });

    ui->SerPortComboBox1->SetSerial(ser_);
    ui->SerPortComboBox1->SetOnChange(serial::TNotifyEvent(this, &TForm1::selectorChanged));
    ui->SerPortComboBox1->Loaded();

    status_ = windowTitle().toStdString();
    autoWrite_ = ui->autowr->isChecked();
    release_ = ui->release->isChecked();
    key_ = ui->key->text().toLatin1().toStdString();
    connectHandlers();

    memoRight_ = width() - ui->Memo1->geometry().x() - ui->Memo1->width();
    memoBottom_ = height() - ui->Memo1->geometry().y() - ui->Memo1->height();
    menuBottom_ = height() - ui->menu->geometry().y() - ui->menu->height();

    port_ = std::make_unique<SerialBootloaderPort>(*ser_);
    FormCreate();
    timer1_->start();
}

TForm1::~TForm1() {
    SetOnException(nullptr);
    serial::COMManager->SetOnLog(nullptr);
    // Closing the port first ends its event thread, so nothing reaches the dialogue, the store
    // or this window while they go away.
    delete ser_;
    ser_ = nullptr;
}

void TForm1::createSer() {
    ser_ = new TSerial(this);
    ser_->setObjectName(QStringLiteral("ser"));
    ser_->SetCOMPort(0);
    applyWriteSettings(*ser_);
    ser_->SetOnRxChar(serial::TNotifyEvent(this, &TForm1::serRxChar));
}

void TForm1::connectHandlers() {
    const auto on = [this](QPushButton* button, void (TForm1::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { runGuarded([this, handler] { (this->*handler)(); }); });
    };
    on(ui->Button1, &TForm1::Button1Click);
    on(ui->Button2, &TForm1::Button2Click);
    on(ui->Button3, &TForm1::Button3Click);
    on(ui->Button4, &TForm1::Button4Click);
    on(ui->Button5, &TForm1::Button5Click);
    on(ui->Button6, &TForm1::Button6Click);
    on(ui->Button7, &TForm1::Button7Click);
    on(ui->Button8, &TForm1::Button8Click);
    on(ui->Button9, &TForm1::Button9Click);
    on(ui->Button10, &TForm1::Button10Click);
    on(ui->Button11, &TForm1::Button11Click);
    connect(timer1_, &QTimer::timeout, this, [this] { runGuarded([this] { Timer1Timer(); }); });
    connect(timer2_, &QTimer::timeout, this, [this] { runGuarded([this] { Button2Click(); }); });

    connect(ui->autowr, &QCheckBox::toggled, this, [this](bool on) { autoWrite_ = on; });
    connect(ui->release, &QCheckBox::toggled, this, [this](bool on) { release_ = on; });
    connect(ui->key, &QLineEdit::textChanged, this, [this](const QString& text) {
        // One byte per character, as the key is used byte by byte.
        std::lock_guard<std::mutex> lock(mutex_);
        key_ = text.toLatin1().toStdString();
    });
}

bool TForm1::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate)
        runGuarded([this] { FormActivate(); });
    return QWidget::event(event);
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Memo1 is anchored to all four sides, menu to the left, top and bottom.
    const QRect memo = ui->Memo1->geometry();
    ui->Memo1->setGeometry(memo.x(), memo.y(), width() - memo.x() - memoRight_,
                           height() - memo.y() - memoBottom_);
    const QRect menu = ui->menu->geometry();
    ui->menu->setGeometry(menu.x(), menu.y(), menu.width(), height() - menu.y() - menuBottom_);
}

void TForm1::FormCreate() {
    // The dialogue starts in transfer mode 0.
    dialogue_ = std::make_unique<Dialogue>(store_, *port_, *this, *sleeper_);
}

void TForm1::FormActivate() {
    // The message processing below may deliver a further activation; it has nothing to add.
    if (inActivate_)
        return;
    QScopedValueRollback<bool> busy(inActivate_, true);

    QCoreApplication::processEvents();
    serial::COMManager->ScanPorts(99);
    ui->SerPortComboBox1->RefreshList();
    // A later activation keeps showing the port that ser holds when it is listed.
    if (!activated_ || ui->SerPortComboBox1->currentIndex() < 0)
        ui->SerPortComboBox1->setCurrentIndex(0);
    QCoreApplication::processEvents();
    if (openSer())
        logLineRate();
    ui->Panel1->hide();
    activated_ = true;
}

void TForm1::SerPortComboBox1Change(QObject*) {
    // A port chosen anew starts a new dialogue, whatever a silent device left unfinished.
    dialogue_->abortTransfer();
    ser_->Close();
    // The user's own choice: say which port failed and why (the activation's open stays
    // silent), or how far the adapter's rate is off.
    if (openOrReport())
        logLineRate();
}

bool TForm1::openSer() {
    try {
        return ser_->Open();
    } catch (const std::system_error&) {
        return false;
    }
}

bool TForm1::openOrReport(const std::string& knownDevice) {
    if (openSer() || ser_->COMPort() == 0)
        return true;
    // The user's own choice failed: say which port and why (the activation's open stays silent).
    appendLog(openFailureText(*ser_, knownDevice));
    return false;
}

// An adapter that runs another rate than the line's (a USB driver setting the nearest it can
// make) is said once per open the user asked for; the reset's reopen stays quiet.
void TForm1::logLineRate() {
    const std::string line = serial::LineRateWarning(*ser_);
    if (!line.empty())
        appendLog(line);
}

void TForm1::selectorChanged(QObject* sender) {
    runGuarded([this, sender] { SerPortComboBox1Change(sender); });
}

void TForm1::serRxChar(QObject*) {
    dialogue_->serRxChar();
}

void TForm1::ApplicationEvents1Exception(std::exception_ptr) {}

void TForm1::Button1Click() {
    // Automatic reload would read the ROM file as HEX text.
    ui->autoreload->setChecked(false);
    od_->SetFilterIndex(2);
    if (!od_->Execute())
        return;
    // A file longer than the device's blocks still loads, but is most likely the wrong one.
    std::size_t length = 0;
    firmwareLoaded_ = readRom(od_->FileName(), key(), store_, *this, &length);
    if (firmwareLoaded_)
        if (const std::string note = romBeyondDevice(od_->FileName(), length); !note.empty())
            appendLog(note);
}

void TForm1::Button2Click() {
    dialogue_->Button2Click();
}
void TForm1::Button3Click() {
    dialogue_->Button3Click();
}
void TForm1::Button4Click() {
    dialogue_->Button4Click(ui->blk->value());
}
void TForm1::Button5Click() {
    dialogue_->Button5Click(ui->blk->value());
}
void TForm1::Button6Click() {
    dialogue_->Button6Click();
}
void TForm1::Button7Click() {
    chooseAndLoadHex();
}
void TForm1::Button8Click() {
    clearLog();
}
void TForm1::Button9Click() {
    writeRom("test.rom", key(), store_, *this);
}
void TForm1::Button10Click() {
    dialogue_->Button10Click();
}

std::optional<LoadResult> TForm1::chooseAndLoadHex() {
    od_->SetFilterIndex(1);
    if (!od_->Execute())
        return std::nullopt;
    return LoadHex(od_->FileName(), kHexAddressLimit);
}

void TForm1::Button11Click() {
    // The last chosen file is loaded as HEX whatever it is.
    const std::optional<LoadResult> result =
        od_->FileName().empty() ? chooseAndLoadHex() : LoadHex(od_->FileName(), kHexAddressLimit);
    partlyLoaded_.reset();
    if (result && !reloadResetRefusal(*result, store_.hex()).empty())
        partlyLoaded_ = fileVersion(od_->FileName());
    if (!ui->reloadreset->isChecked())
        return;
    // A reset makes the device greet again, and with "auto write on connect" it is then written
    // with the image: only a whole firmware may follow. A cancelled dialog left the image as it
    // was, so the reset goes out then too.
    if (result) {
        const std::string why = reloadResetRefusal(*result, store_.hex());
        if (!why.empty()) {
            appendLog("Gerät nicht zurückgesetzt: " + why);
            return;
        }
    }
    sendReset();
}

void TForm1::sendReset() {
    // A reopen that fails leaves the port closed and the device's next greeting unseen: the log
    // says so, once per reset, with the device the port leads to now. Its link may go during
    // the pause, and the registry then drops the port before the reset closes it.
    const std::string device = ser_->DevicePath();
    QCoreApplication::processEvents();
    sleeper_->sleepMs(500);
    QCoreApplication::processEvents();
    bool sent = false;
    try {
        sent = sendResetCommand(*ser_);
    } catch (const std::system_error&) {
        // No event thread for the reset's open: reported as any other open that fails.
    }
    if (!sent)
        appendLog(openFailureText(*ser_, device));
    // The device starts again from its greeting.
    dialogue_->abortTransfer();
    if (sent)
        openOrReport(device);
    else
        openSer();
}

void TForm1::Timer1Timer() {
    if (ui->autoreload->isChecked() && !od_->FileName().empty()) {
        const int32_t stamp = fileDateStamp(od_->FileName());
        // Stored before reading, so a reload that fails waits for the next change; a missing
        // file (-1) is only stored.
        if (stamp != store_.hex().fileDateStamp) {
            store_.hex().fileDateStamp = stamp;
            if (stamp >= 0)
                Button11Click();
        } else if (stamp >= 0 && partlyLoaded_ && fileVersion(od_->FileName()) != *partlyLoaded_) {
            Button11Click();
        }
    }
    ui->Button2->setEnabled(ui->menu->isEnabled());
}

void TForm1::dointel(std::string_view line) {
    kestrova::dointel(line, store_, *this);
}

LoadResult TForm1::LoadHex(const std::string& path, int32_t limit) {
    const LoadResult result =
        kestrova::LoadHex(path, limit, store_, *this, ui->showhex->isChecked());
    // Whole: every line decoded, the end record seen, and some data stored (a file of nothing
    // but its end record would write the fill over the device's program).
    firmwareLoaded_ = reloadResetRefusal(result, store_.hex()).empty() && store_.dataEnd() > 0;
    return result;
}

void TForm1::TransmittBlock(int32_t block) {
    dialogue_->TransmittBlock(block);
}

template <class F>
void TForm1::onGuiThread(F&& f) {
    if (QThread::currentThread() == thread())
        f();
    else  // queued in call order, through the serial component's sanitizer-visible hand-over
        serial::PostToObjectThread(this, std::forward<F>(f));
}

void TForm1::setStatus(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = text;
    }
    onGuiThread([this, title = QString::fromStdString(text)] { setWindowTitle(title); });
}

void TForm1::appendLog(const std::string& line) {
    onGuiThread([this, text = QString::fromStdString(line)] { ui->Memo1->appendPlainText(text); });
}

void TForm1::clearLog() {
    onGuiThread([this] { ui->Memo1->clear(); });
}

void TForm1::appendStatusToLog() {
    std::string status;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status = status_;
    }
    appendLog(status);
}

void TForm1::setMenuEnabled(bool enabled) {
    onGuiThread([this, enabled] { ui->menu->setEnabled(enabled); });
}

void TForm1::startTimer2() {
    // A start while it runs keeps the first interval.
    onGuiThread([this] {
        if (!timer2_->isActive())
            timer2_->start();
    });
}

void TForm1::stopTimer2() {
    onGuiThread([this] { timer2_->stop(); });
}

std::string TForm1::key() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_;
}

}  // namespace kestrova
