#include "protocol/link/write_port.h"

#include "base/translate.h"

namespace kestrova {

const uint8_t kResetCommand[8] = {0xFE, 0x0D, 0x52, 0x45, 0x53, 0x45, 0x54, 0x0D};

namespace {

// Longest wait for the reset command to leave the port; 8 bytes take under 1 ms at 115200 baud.
constexpr int kResetDrainMs = 1000;

}  // namespace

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
    bool opened = false;
    try {
        opened = ser.Open();
    } catch (...) {
        // No event thread (a thread limit): the port stays closed, and at the write's rate.
        ser.SetBaudrate(kProtocolBaudrate);
        throw;
    }
    if (opened) {
        ser.SendData(kResetCommand, sizeof kResetCommand);
        // Close drops what is still queued: let the command reach the line first.
        ser.WaitForTxEmpty(kResetDrainMs);
        ser.Close();
    }
    ser.SetBaudrate(kProtocolBaudrate);
    return opened;
}

std::string openFailureText(const serial::TSerial& ser, const std::string& knownDevice) {
    const std::string device = ser.DevicePath().empty() ? knownDevice : ser.DevicePath();
    const std::string reason = serial::platform().errorText(ser.LastOpenError());
    const std::string port = std::to_string(ser.COMPort());
    if (device.empty())
        return fillIn(translate("serial", "Port COM%1 lässt sich nicht öffnen: %2"),
                      {port, reason});
    return fillIn(translate("serial", "Port COM%1 (%2) lässt sich nicht öffnen: %3"),
                  {port, device, reason});
}

}  // namespace kestrova
