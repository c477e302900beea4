/*
 * Builds the closing summary as text: results are ordered by port number, laid out as one or two
 * tables through formatTable, then one closing count line. Without loop there is one row per
 * board; with loop there is one row per port, taken from its PortLine counters and last verdict,
 * then a table of the boards that failed or missed the log file. The fit width from SummaryInput
 * goes to every table, and each table's last column, with an empty header, holds the note.
 */
#include "cli/summary.h"

#include <algorithm>

#include "base/translate.h"
#include "cli/text_fit.h"
#include "protocol/block_frame.h"

namespace kestrova::flash {

namespace {

std::string blocksOf(int blocks) {
    return std::to_string(blocks) + "/" + std::to_string(kTransferBlocks);
}

// A failed board's error, and whether its record missed the log file.
std::string note(const DeviceResult& r) {
    // A passed board has no error to show, yet may still carry the log note alone.
    std::string text = r.ok ? std::string() : r.error;
    if (!r.logged)
        text += std::string(text.empty() ? "" : "; ") + translate("flasher", "not in the log file");
    return text;
}

}  // namespace

std::string summaryText(const SummaryInput& in) {
    // No board ended and no port was seen: empty text, so the reporter prints nothing.
    if (in.results.empty() && in.ports.empty())
        return {};
    std::vector<const DeviceResult*> byPort;
    for (const DeviceResult& r : in.results) byPort.push_back(&r);
    // Stable, so boards on one port stay in the order they ended.
    std::stable_sort(byPort.begin(), byPort.end(), [](const auto* a, const auto* b) {
        return portNumber(a->id.port) < portNumber(b->id.port);
    });

    // The leading newline leaves a blank line between the run's last line and the table.
    std::string text = "\n";
    if (in.loop) {
        // A production line's run: one row per port, every port given also without a board,
        // then the boards that failed.
        std::vector<std::vector<std::string>> ports{{translate("flasher", "PORT"),
                                                     translate("flasher", "SERIAL"),
                                                     translate("flasher", "PASSED"),
                                                     translate("flasher", "FAILED"),
                                                     translate("flasher", "LAST"),
                                                     translate("flasher", "TIME"),
                                                     {}}};
        for (const PortLine* l : in.ports) {
            // The verdict stays Waiting until a board on the port ends, so a port that only waited
            // reads "no board" with a dash for its time.
            const bool any = l->verdict != PortState::Waiting;
            ports.push_back({l->id.port,
                             l->id.serial.empty() ? "-" : l->id.serial,
                             std::to_string(l->passed),
                             std::to_string(l->failed),
                             any ? stateText(l->verdict) : translate("flasher", "no board"),
                             any ? secondsText(l->verdictSeconds) : "-",
                             {}});
        }
        text += formatTable(ports, in.fit);
        std::vector<std::vector<std::string>> failed{{translate("flasher", "PORT"),
                                                      translate("flasher", "BOARD"),
                                                      translate("flasher", "RESULT"),
                                                      translate("flasher", "BLOCKS"),
                                                      {}}};
        // A failed or interrupted board gets a row, and so does a passed board whose record missed
        // the log file.
        for (const DeviceResult* r : byPort)
            if (!r->ok || !r->logged)
                failed.push_back({r->id.port, std::to_string(r->board), stateText(resultState(*r)),
                                  blocksOf(r->blocks), note(*r)});
        // Size one is the header alone: no second table when every board passed and was logged.
        if (failed.size() > 1)
            text += "\n" + formatTable(failed, in.fit);
    } else {
        std::vector<std::vector<std::string>> boards{{translate("flasher", "PORT"),
                                                      translate("flasher", "SERIAL"),
                                                      translate("flasher", "RESULT"),
                                                      translate("flasher", "TIME"),
                                                      translate("flasher", "BLOCKS"),
                                                      {}}};
        // Every result gets its own row, so a port that served several boards appears once for
        // each.
        for (const DeviceResult* r : byPort)
            boards.push_back({r->id.port, r->id.serial.empty() ? "-" : r->id.serial,
                              stateText(resultState(*r)), secondsText(r->seconds),
                              blocksOf(r->blocks), note(*r)});
        text += formatTable(boards, in.fit);
    }
    // Passed counts every ok board, logged or not; with four boards, three passed, one unlogged
    // and an interrupt, it reads "3 of 4 devices done; 1 not in the log file (interrupted)".
    text += fillIn(translate("flasher", "%1 of %2 devices done"),
                   {std::to_string(in.counts.passed), std::to_string(in.counts.boards)});
    if (in.counts.notLogged > 0)
        text += fillIn(translate("flasher", "; %1 not in the log file"),
                       {std::to_string(in.counts.notLogged)});
    if (in.interrupted)
        text += " " + translate("flasher", "(interrupted)");
    return text + "\n";
}

}  // namespace kestrova::flash
