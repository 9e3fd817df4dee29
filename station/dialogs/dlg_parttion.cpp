/*
 * Lists the partitions in a two-column table, with a check box widget in column 0 and the
 * read-only name in column 1. Initial checks come from the chosen list, or every row is checked
 * when that list is empty. The "all" box pushes its state to every row, and unchecking any row
 * clears "all". HandleOK gathers the checked names into m_result and accepts; closing by any other
 * way leaves m_result empty.
 */
#include "dlg_parttion.h"

#include "dialog_texts.h"

#include <QCheckBox>
#include <QDebug>
#include <QFont>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>

DlgParttion::DlgParttion(const QStringList& all, const QStringList& chosen, QWidget* parent)
    : QDialog(parent), m_all(all), m_chosen(chosen)
{
    setObjectName(QStringLiteral("DlgParttion"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    resize(433, 471);
    // No language key is applied to this title, so it stays as built in.
    setWindowTitle(QString::fromUtf8("烧录分区选择"));

    m_chooseAll = new QCheckBox(QStringLiteral("Choice All/Not"), this);
    m_chooseAll->setObjectName(QStringLiteral("checkBox_ChooseAll"));
    m_chooseAll->setGeometry(30, 20, 200, 25);
    m_table = new QTableWidget(this);
    m_table->setObjectName(QStringLiteral("tableWidget_Partition"));
    m_table->setGeometry(30, 55, 373, 350);
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("pushButton"));
    m_ok->setGeometry(170, 420, 93, 31);

    connect(m_ok, &QPushButton::clicked, this, &DlgParttion::HandleOK);
    connect(m_chooseAll, &QCheckBox::clicked, this, &DlgParttion::HandleChoose);

    // An empty choice stands for every partition (also after an OK with
    // nothing checked), so the dialog never opens with nothing to burn.
    if (m_chosen.isEmpty()) {
        m_allChosen = true;
        m_chooseAll->setChecked(true);
    }
    fill();
}

void DlgParttion::fill()
{
    const auto texts = openDialogTexts();
    m_chooseAll->setText(texts->text(QStringLiteral("ui_tableWidget_Partition_ChoiceAll"),
                                     QStringLiteral("Choice All")));
    QString choice = texts->text(QStringLiteral("ui_tableWidget_Partition_Choice"));
    QString name = texts->text(QStringLiteral("ui_tableWidget_Partition_Name"));
    // Both header labels fall back together when either is missing, so the headers are never half
    // translated.
    if (choice.isEmpty() || name.isEmpty()) {
        choice = QStringLiteral("Choice");
        name = QStringLiteral("Partition Name");
    }

    m_table->clear();
    m_table->setColumnCount(2);
    m_table->setHorizontalHeaderLabels({choice, name});
    m_table->setColumnWidth(0, 100);
    m_table->setColumnWidth(1, 260);
    m_table->verticalHeader()->setVisible(false);
    QHeaderView* header = m_table->horizontalHeader();
    QFont bold = header->font();
    // 75 is bold on Qt's 0–99 font weight scale.
    bold.setWeight(75);
    header->setFont(bold);
    header->setFixedHeight(32);
    header->setStyleSheet(QStringLiteral("QHeaderView::section{background:white;}"));

    m_table->setRowCount(m_all.size());
    for (int row = 0; row < m_all.size(); ++row) {
        auto* box = new QCheckBox;
        box->setStyleSheet(
            QStringLiteral("QCheckBox::indicator{ subcontrol-position:center  center}"));
        // Matching against the chosen list is exact and case-sensitive, and chosen names that are
        // not in the package are ignored.
        box->setChecked(m_allChosen || m_chosen.contains(m_all[row]));
        connect(box, &QCheckBox::stateChanged, this, &DlgParttion::HandleCheckAll_Changed);
        m_table->setCellWidget(row, 0, box);
        auto* item = new QTableWidgetItem(m_all[row]);
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        m_table->setItem(row, 1, item);
    }
}

QCheckBox* DlgParttion::rowBox(int row) const
{
    return qobject_cast<QCheckBox*>(m_table->cellWidget(row, 0));
}

// Setting each row emits stateChanged. When "all" is unchecked, each row's handler unchecks "all"
// again, which leaves it unchanged.
void DlgParttion::HandleChoose()
{
    const bool on = m_chooseAll->isChecked();
    for (int row = 0; row < m_table->rowCount(); ++row)
        if (QCheckBox* b = rowBox(row))
            b->setChecked(on);
}

// state is a Qt::CheckState value; Qt::PartiallyChecked does not occur for these two-state boxes.
void DlgParttion::HandleCheckAll_Changed(int state)
{
    qDebug() << "checkbox int tableWidget partition state changed" << state;
    // Checking a row never checks "all": the operator may be picking a few.
    if (state == Qt::Unchecked)
        m_chooseAll->setChecked(false);
}

void DlgParttion::HandleOK()
{
    // Rows are in package order. If nothing is checked the result is empty, which the next dialog
    // treats as every partition.
    m_result.clear();
    for (int row = 0; row < m_table->rowCount(); ++row) {
        QCheckBox* b = rowBox(row);
        if (b && b->isChecked())
            m_result << m_table->item(row, 1)->text();
    }
    accept();
}
