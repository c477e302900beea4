/*
 * Execute takes a path from an installed script or from a QFileDialog. A chosen path is stored
 * with native separators, and a cancel keeps the previous name. showFileDialog turns the
 * "name|pattern" filter into Qt name filters, selects the 1-based entry, and opens at the last
 * file.
 */
#include "ui/open_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>
#include <QWidget>

namespace kestrova {

TOpenDialog::TOpenDialog(QWidget* owner) : QObject(owner), owner_(owner) {}

bool TOpenDialog::Execute() {
    // An installed script replaces the dialog completely, so no window is shown.
    const std::optional<QString> chosen = script_ ? script_(*this) : showFileDialog();
    if (!chosen)
        return false;
    // The log shows the name as the system writes it ("C:\Users\..." on Windows).
    fileName_ = QDir::toNativeSeparators(*chosen).toStdString();
    return true;
}

std::optional<QString> TOpenDialog::showFileDialog() const {
    // "HEX|*.hex|ROM|*.rom" becomes the name filters "HEX (*.hex)" and "ROM (*.rom)".
    const QStringList parts = QString::fromStdString(filter_).split(u'|');
    QStringList nameFilters;
    // A trailing name without a pattern is skipped: "HEX|*.hex|ROM" gives only "HEX (*.hex)".
    // Semicolons become the spaces Qt separates patterns with.
    for (int i = 0; i + 1 < parts.size(); i += 2)
        nameFilters << QStringLiteral("%1 (%2)").arg(parts[i],
                                                     QString(parts[i + 1]).replace(u';', u' '));

    QFileDialog dialog(owner_);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(nameFilters);
    // An index outside 1..count keeps Qt's default entry.
    if (filterIndex_ >= 1 && filterIndex_ <= nameFilters.size())
        dialog.selectNameFilter(nameFilters[filterIndex_ - 1]);
    if (!fileName_.empty()) {
        const QFileInfo last(QString::fromStdString(fileName_));
        dialog.setDirectory(last.absolutePath());
        dialog.selectFile(last.fileName());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

}  // namespace kestrova
