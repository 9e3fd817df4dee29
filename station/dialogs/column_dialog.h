// Which key values the device table shows as extra columns.
#ifndef TSR_STATION_DIALOGS_COLUMN_DIALOG_H
#define TSR_STATION_DIALOGS_COLUMN_DIALOG_H

#include <QDialog>
#include <QStringList>

class QCheckBox;
class QDialogButtonBox;

class ColumnDialog : public QDialog {
    Q_OBJECT
public:
    explicit ColumnDialog(QWidget* parent = nullptr);

    // Read when the dialog was accepted.
    bool mac() const { return m_mac; }
    bool macBt() const { return m_macBt; }
    bool macWifi() const { return m_macWifi; }
    bool usid() const { return m_usid; }
    // The column names of the checked boxes, as the station's column map
    // stores them: "Mac", "Mac_Bt", "Mac_Wifi", "Usid".
    QStringList columns() const;

public slots:
    void accept() override;

private:
    QCheckBox* m_boxMac;
    QCheckBox* m_boxUsid;
    QCheckBox* m_boxMacWifi;
    QCheckBox* m_boxMacBt;
    QDialogButtonBox* m_buttons;
    bool m_mac = false;
    bool m_macBt = false;
    bool m_macWifi = false;
    bool m_usid = false;
};

#endif
