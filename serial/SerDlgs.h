#pragma once

// The port selector: a drop-down list of the registry's ports that gives the serial port object
// bound to it the port the user picks.

#include <QComboBox>
#include <QPointer>

#include "serial/Serial.h"

namespace kestrova::serial {

// A combo box whose change step runs when the user picks an entry (the click event first, then
// the change step, which fires OnChange). Setting the selection from code runs neither.
// The wheel turns it only while it has focus: Qt would otherwise turn a box that merely lies
// under the pointer and count that as a choice, so scrolling past it could change the port.
class TSerComboBox : public QComboBox {
    Q_OBJECT
    Q_PROPERTY(int DropDownCount READ maxVisibleItems WRITE setMaxVisibleItems)
  public:
    explicit TSerComboBox(QWidget* owner);

    TNotifyEvent OnChange() const { return onChange_; }
    void SetOnChange(TNotifyEvent handler) { onChange_ = handler; }
    TNotifyEvent OnClick() const { return onClick_; }
    void SetOnClick(TNotifyEvent handler) { onClick_ = handler; }

  protected:
    virtual void Click();
    virtual void Change();
    void wheelEvent(QWheelEvent* event) override;

  private:
    TNotifyEvent onChange_;
    TNotifyEvent onClick_;
};

// Lists the registry's ports by their short names ("COM3") in the registry's order, with the
// device path (and, where known, product and serial number) as each entry's tool tip, and shows
// the entry of the port that the bound serial port object holds. A registry listener from
// construction to destruction.
class TSerPortComboBox : public TSerComboBox {
    Q_OBJECT
  public:
    explicit TSerPortComboBox(QWidget* owner);
    ~TSerPortComboBox() override;

    // The bound object; none when it was destroyed.
    TCustomSerial* Serial() const { return serial_; }
    void SetSerial(TCustomSerial* serial) { serial_ = serial; }

    // The owner calls this once its stored settings, Serial included, are applied.
    virtual void Loaded();
    // Refills the entries from the registry and selects the bound object's port, or nothing.
    void RefreshList();

  protected:
    void Change() override;

  private:
    QPointer<TCustomSerial> serial_;
};

}  // namespace kestrova::serial
