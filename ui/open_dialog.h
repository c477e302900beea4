#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace kestrova {

// The window's open-file dialog: a filter of "name|pattern" pairs, the entry it opens with
// (1-based) and the last chosen file, which stays when the user cancels. Execute shows a file
// dialog; a test installs a script instead that answers with a path or with cancel. Paths are
// UTF-8, as the firmware layer takes them, whatever the system's 8-bit code page.
class TOpenDialog : public QObject {
    Q_OBJECT
  public:
    // Gets the dialog itself (for the filter index and the current file name); returns the chosen
    // path as the file dialog gives it, or nothing for cancel.
    using Script = std::function<std::optional<QString>(const TOpenDialog&)>;

    explicit TOpenDialog(QWidget* owner);

    const std::string& FileName() const { return fileName_; }
    void SetFileName(const std::string& path) { fileName_ = path; }
    const std::string& Filter() const { return filter_; }
    void SetFilter(const std::string& filter) { filter_ = filter; }
    int FilterIndex() const { return filterIndex_; }
    void SetFilterIndex(int index) { filterIndex_ = index; }

    // True when a file was chosen; FileName then holds its full path.
    bool Execute();

    void SetScript(Script script) { script_ = std::move(script); }

  private:
    std::optional<QString> showFileDialog() const;

    QWidget* owner_;
    std::string fileName_;
    std::string filter_;
    int filterIndex_ = 1;
    Script script_;
};

}  // namespace kestrova
