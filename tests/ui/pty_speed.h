#pragma once

namespace kestrova::test {

struct LineSpeed {
    int baud = 0;
    int dataBits = 0;
    bool twoStopBits = false;
    bool parity = false;
};

// The line settings of a pseudo-terminal as its slave side was last set up.
LineSpeed lineSettingsOf(int ptyMaster);

}  // namespace kestrova::test
