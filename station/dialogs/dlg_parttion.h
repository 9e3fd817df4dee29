// Which partitions of the loaded package a partial burn writes.
#ifndef TSR_STATION_DIALOGS_DLG_PARTTION_H
#define TSR_STATION_DIALOGS_DLG_PARTTION_H

#include <QDialog>
#include <QStringList>

class QCheckBox;
class QPushButton;
class QTableWidget;

class DlgParttion : public QDialog {
    Q_OBJECT
public:
    // all: every partition of the package, in package order; chosen: the
    // current choice. An empty choice means "all partitions".
    DlgParttion(const QStringList& all, const QStringList& chosen, QWidget* parent = nullptr);

    // The names of the checked rows in table order (set by HandleOK).
    QStringList partitions() const { return m_result; }
    QCheckBox* rowBox(int row) const;

public slots:
    void HandleOK();
    void HandleChoose();
    void HandleCheckAll_Changed(int state);

private:
    void fill();

    QStringList m_all;
    QStringList m_chosen;
    bool m_allChosen = false;
    QStringList m_result;
    QPushButton* m_ok;
    QCheckBox* m_chooseAll;
    QTableWidget* m_table;
};

#endif
