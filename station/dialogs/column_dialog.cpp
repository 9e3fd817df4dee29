/*
 * Builds a fixed-layout dialog of four check boxes with OK and Cancel buttons. The boxes' states
 * are copied into plain flags only when OK is pressed, so after Cancel the getters and columns()
 * keep their earlier values, which are false on a new dialog. columns() turns those flags into
 * column names in a fixed order.
 */
#include "column_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>

namespace {

// The box is parented to the dialog, so the dialog deletes it. The object name lets findChild
// locate it. Every box gets the same 91x19 size.
QCheckBox* box(QWidget* parent, const char* name, const char* text, int x, int y)
{
    auto* b = new QCheckBox(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, y, 91, 19);
    return b;
}

}  // namespace

ColumnDialog::ColumnDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("ColumnDialog"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    resize(380, 259);
    setWindowTitle(QStringLiteral("ColumnChose"));
    // Every opening starts unchecked, whatever the table shows now.
    m_boxMac = box(this, "checkBox_MAC", "Mac", 60, 40);
    m_boxUsid = box(this, "checkBox_USID", "Usid", 230, 40);
    m_boxMacWifi = box(this, "checkBox_MAC_WIFI", "Mac_wifi", 230, 100);
    m_boxMacBt = box(this, "checkBox_MAC_BT", "Mac_bt", 60, 100);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttons->setObjectName(QStringLiteral("buttonBox"));
    m_buttons->setGeometry(20, 200, 341, 32);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &ColumnDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &ColumnDialog::reject);
}

// Runs before QDialog::accept closes the dialog, so the flags hold the states at the moment OK was
// pressed. Cancel goes to reject and copies nothing.
void ColumnDialog::accept()
{
    m_mac = m_boxMac->isChecked();
    m_macBt = m_boxMacBt->isChecked();
    m_macWifi = m_boxMacWifi->isChecked();
    m_usid = m_boxUsid->isChecked();
    QDialog::accept();
}

// Names follow the fixed order Mac, Mac_Bt, Mac_Wifi, Usid, not the order of clicks or the box
// positions. For example, checking Usid and then Mac gives {"Mac", "Usid"}. Nothing checked gives
// an empty list.
QStringList ColumnDialog::columns() const
{
    QStringList out;
    if (m_mac)
        out << QStringLiteral("Mac");
    if (m_macBt)
        out << QStringLiteral("Mac_Bt");
    if (m_macWifi)
        out << QStringLiteral("Mac_Wifi");
    if (m_usid)
        out << QStringLiteral("Usid");
    return out;
}
