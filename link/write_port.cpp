/*
 * Sets up the serial port for the bootloader and reports on it. applyWriteSettings fixes the line
 * format, and sendResetCommand sends the reset bytes at kResetBaudrate on a port it opens and
 * closes itself. rateProblem and openFailureText turn the port's state into German log texts.
 * After sendResetCommand the port is closed and kProtocolBaudrate is set again, so it must be
 * opened before the dialogue can use it.
 */
#include "link/write_port.h"

#include <cmath>
#include <cstdio>

namespace kestrova {

const uint8_t kResetCommand[8] = {0xFE, 0x0D, 0x52, 0x45, 0x53, 0x45, 0x54, 0x0D};

namespace {

// Longest wait for the reset command to leave the port; 8 bytes take under 1 ms at 115200 baud.
constexpr int kResetDrainMs = 1000;

// Port 3 with device path /dev/ttyUSB0 gives "Port COM3 (/dev/ttyUSB0)"; an empty path drops the
// parentheses.
std::string portName(const serial::TSerial& ser) {
    const std::string device = ser.DevicePath();
    return "Port COM" + std::to_string(ser.COMPort()) +
           (device.empty() ? std::string() : " (" + device + ")");
}

}  // namespace

// Line format is 8 data bits, no parity and 2 stop bits at kProtocolBaudrate, with the RTS/CTS,
// DTR/DSR and XON/XOFF handshakes off and RTS and DTR inactive.
void applyWriteSettings(serial::TSerial& ser) {
    ser.SetThreadPriority(serial::tpNormal);
    ser.SetActive(false);
    ser.SetBaudrate(kProtocolBaudrate);
    ser.SetDataBits(serial::db_8);
    ser.SetParityBit(serial::none);
    ser.SetStopBits(serial::sb_2);
    ser.SetBufSizeTrm(16384);
    ser.SetBufSizeRec(16384);
    ser.SetHandshakeRtsCts(false);
    ser.SetHandshakeDtrDsr(false);
    ser.SetHandshakeXOnXOff(false);
    ser.SetRTSActive(false);
    ser.SetDTRActive(false);
    ser.SetXOnChar(0x11);
    ser.SetXOffChar(0x13);
    ser.SetXOffLimit(8192);
    ser.SetXOnLimit(512);
    ser.SetErrorChar('?');
    ser.SetEofChar(0x1A);
    ser.SetEventChar(0x0D);
    ser.SetDataSize(0);
    ser.SetContinueOnXOff(false);
    ser.SetUseErrorChar(false);
    ser.SetEliminateNullChar(false);
    ser.SetAbortOnError(false);
    ser.SetRecTimeOut(0);
    ser.SetTrmTimeOut(0);
    ser.SetSyncEventHandling(false);
    ser.SetEnableEvents(true);
    ser.SetSyncWait(false);
}

bool sendResetCommand(serial::TSerial& ser) {
    ser.Close();
    ser.SetBaudrate(kResetBaudrate);
    const bool opened = ser.Open();
    if (opened) {
        ser.SendData(kResetCommand, sizeof kResetCommand);
        // Close drops what is still queued: let the command reach the line first.
        ser.WaitForTxEmpty(kResetDrainMs);
        ser.Close();
    }
    // Restored whether or not the open worked, so the next Open runs at the protocol rate.
    ser.SetBaudrate(kProtocolBaudrate);
    return opened;
}

uint32_t actualBaudrate(const serial::TSerial& ser) {
    serial::Dcb dcb;
    // 0 stands for unknown: the port is not active or its state cannot be read, and rateProblem
    // then stays silent.
    if (!ser.Active() || !serial::platform().getCommState(ser.PlatformHandle(), dcb))
        return 0;
    return dcb.BaudRate;
}

std::string rateProblem(const serial::TSerial& ser) {
    const uint32_t actual = actualBaudrate(ser);
    const double requested = ser.Baudrate();
    // A deviation within 2 % gives no warning. At 115200 requested, a port at 117647 is off by
    // 2447, which is more than 2304, and is reported as "+2.1 %"; a port at 116000 passes.
    if (actual == 0 || requested <= 0 || std::fabs(actual - requested) <= 0.02 * requested)
        return {};
    char percent[32];
    std::snprintf(percent, sizeof percent, "%+.1f", 100.0 * (actual - requested) / requested);
    return portName(ser) + " läuft mit " + std::to_string(actual) + " statt " +
           std::to_string(ser.Baudrate()) + " Baud (" + percent +
           " %): die Übertragung kann mit diesem Adapter fehlschlagen";
}

std::string openFailureText(const serial::TSerial& ser) {
    return portName(ser) +
           " lässt sich nicht öffnen: " + serial::platform().errorText(ser.LastOpenError());
}

}  // namespace kestrova
