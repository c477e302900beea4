#include "ui/open_dialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>
#include <QWidget>

namespace kestrova {

TOpenDialog::TOpenDialog(QWidget* owner) : QObject(owner), owner_(owner) {}

bool TOpenDialog::Execute() {
    std::optional<std::string> chosen = script_ ? script_(*this) : showFileDialog();
    if (!chosen)
        return false;
    fileName_ = *chosen;
    return true;
}

std::optional<std::string> TOpenDialog::showFileDialog() const {
    // "HEX|*.hex|ROM|*.rom" becomes the name filters "HEX (*.hex)" and "ROM (*.rom)".
    const QStringList parts = QString::fromStdString(filter_).split(u'|');
    QStringList nameFilters;
    for (int i = 0; i + 1 < parts.size(); i += 2)
        nameFilters << QStringLiteral("%1 (%2)").arg(parts[i],
                                                     QString(parts[i + 1]).replace(u';', u' '));

    QFileDialog dialog(owner_);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(nameFilters);
    if (filterIndex_ >= 1 && filterIndex_ <= nameFilters.size())
        dialog.selectNameFilter(nameFilters[filterIndex_ - 1]);
    if (!fileName_.empty()) {
        const QFileInfo last(QString::fromStdString(fileName_));
        dialog.setDirectory(last.absolutePath());
        dialog.selectFile(last.fileName());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return QFile::encodeName(dialog.selectedFiles().constFirst()).toStdString();
}

}  // namespace kestrova
