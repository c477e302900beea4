#include "serial/SerDlgs.h"

#include <QWheelEvent>

namespace kestrova::serial {
namespace {

QString toolTipOf(const PortInfo& info) {
    QStringList lines;
    if (!info.devicePath.empty())
        lines << QString::fromStdString(info.devicePath);
    if (!info.product.empty())
        lines << QString::fromStdString(info.product);
    if (!info.serialNumber.empty())
        lines << QStringLiteral("Seriennummer: ") + QString::fromStdString(info.serialNumber);
    return lines.join(u'\n');
}

}  // namespace

TSerComboBox::TSerComboBox(QWidget* owner) : QComboBox(owner) {
    setEditable(false);  // a drop-down list: the user picks an entry and types nothing
    setMaxVisibleItems(8);
    // Focus by click or Tab, never by the wheel: see wheelEvent.
    setFocusPolicy(Qt::StrongFocus);
    // activated, not currentIndexChanged: choosing the entry already shown is a choice too.
    connect(this, &QComboBox::activated, this, [this] {
        Click();
        Change();
    });
}

void TSerComboBox::wheelEvent(QWheelEvent* event) {
    // Without focus the wheel belongs to whatever lies beneath (a scrolling parent, or nothing).
    if (!hasFocus()) {
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

void TSerComboBox::Click() {
    if (onClick_)
        onClick_(this);
}

void TSerComboBox::Change() {
    if (onChange_)
        onChange_(this);
}

TSerPortComboBox::TSerPortComboBox(QWidget* owner) : TSerComboBox(owner) {
    if (COMManager)
        COMManager->AddListener(TListener(this, &TSerPortComboBox::RefreshList));
}

TSerPortComboBox::~TSerPortComboBox() {
    if (COMManager)
        COMManager->RemoveListener(TListener(this, &TSerPortComboBox::RefreshList));
}

void TSerPortComboBox::Loaded() {
    RefreshList();
}

void TSerPortComboBox::RefreshList() {
    clear();
    if (!COMManager)
        return;
    const int count = COMManager->Count();
    for (int i = 0; i < count; ++i) {
        addItem(QString::fromStdString(COMManager->Name(i)));
        setItemData(i, toolTipOf(COMManager->Info(i)), Qt::ToolTipRole);
    }
    int index = -1;
    if (serial_) {
        for (int i = 0; i < count; ++i)
            if (COMManager->PortNumberAt(i) == serial_->COMPort())
                index = i;
    }
    setCurrentIndex(index);
}

void TSerPortComboBox::Change() {
    if (serial_ && COMManager) {
        if (COMManager->Count() == 0)
            serial_->SetCOMPort(0);
        else
            serial_->SelectPortByIndex(currentIndex());
    }
    TSerComboBox::Change();
}

}  // namespace kestrova::serial
