/*
 * Collects the path of a password file or directory. The radio buttons pick the mode, "..." opens
 * the chooser in that mode, and the line edit accepts typed text. m_path is set from the chooser
 * or, on OK, from the edit text; both pass through withDirSlash. The chooser is a replaceable
 * std::function that defaults to the Qt file dialogs, so tests can supply paths without a dialog.
 */
#include "dialog_pwd.h"

#include "dialog_texts.h"

#include <QDebug>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace {

// The slash is added only when the path names an existing directory. An existing "/keys" becomes
// "/keys/", while a file, a path that does not exist, or an empty string is returned unchanged.
QString withDirSlash(const QString& path)
{
    if (!path.isEmpty() && QFileInfo(path).isDir() && !path.endsWith(QLatin1Char('/')))
        return path + QLatin1Char('/');
    return path;
}

// The directory dialog starts at the filesystem root and shows only directories; the file dialog
// has no filter.
QString chooseWithFileDialog(QWidget* parent, bool directory)
{
    if (directory)
        return QFileDialog::getExistingDirectory(parent, QStringLiteral("select password Dir"),
                                                 QStringLiteral("/"), QFileDialog::ShowDirsOnly);
    return QFileDialog::getOpenFileName(parent, QStringLiteral("select password file"));
}

}  // namespace

DialogPWD::DialogPWD(QWidget* parent) : QDialog(parent), m_chooser(chooseWithFileDialog)
{
    setObjectName(QStringLiteral("DialogPWD"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    resize(390, 243);
    setWindowTitle(QStringLiteral("Input PassWord"));

    m_group = new QGroupBox(QStringLiteral("Choose PassWord:"), this);
    m_group->setObjectName(QStringLiteral("groupBox"));
    m_group->setGeometry(30, 20, 241, 71);
    m_dir = new QRadioButton(QStringLiteral("Dir"), m_group);
    m_dir->setObjectName(QStringLiteral("radioButton_Dir"));
    m_dir->setGeometry(10, 40, 111, 19);
    m_file = new QRadioButton(QStringLiteral("File"), m_group);
    m_file->setObjectName(QStringLiteral("radioButton_File"));
    m_file->setGeometry(130, 40, 101, 19);
    m_file->setChecked(true);  // the two are exclusive as children of one group box

    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("lineEdit"));
    m_edit->setGeometry(30, 120, 231, 31);
    m_browse = new QPushButton(QStringLiteral("..."), this);
    m_browse->setObjectName(QStringLiteral("pushButton"));
    m_browse->setGeometry(280, 120, 81, 31);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttons->setObjectName(QStringLiteral("buttonBox"));
    m_buttons->setGeometry(140, 200, 221, 32);

    // Each language key replaces the built-in label only when the language file has a text for it.
    const auto texts = openDialogTexts();
    applyTitle(*texts, this, "ui_PWD_PageTitle");
    applyText(*texts, m_group, "ui_PWD_GroupHit");
    applyText(*texts, m_dir, "ui_PWD_Choose_Dir");
    applyText(*texts, m_file, "ui_PWD_Choose_File");

    connect(m_browse, &QPushButton::clicked, this, &DialogPWD::HandlePwd);
    // clicked comes before accepted/rejected, so the path is taken before the
    // dialog closes.
    connect(m_buttons, &QDialogButtonBox::clicked, this, &DialogPWD::on_buttonBox_clicked);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &DialogPWD::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &DialogPWD::reject);
}

// A path that exists as neither a file nor a directory still fills the edit but keeps the current
// radio choice, which is File on a new dialog.
void DialogPWD::setPath(const QString& path)
{
    if (path.isEmpty())
        return;
    m_path = path;
    m_edit->setText(path);
    const QFileInfo info(path);
    if (info.isFile())
        m_file->setChecked(true);
    else if (info.isDir())
        m_dir->setChecked(true);
}

void DialogPWD::HandlePwd()
{
    // Cancelling the chooser returns empty, which leaves both m_path and the edit untouched.
    const QString chosen = m_chooser(this, m_dir->isChecked());
    if (chosen.isEmpty())
        return;
    m_path = withDirSlash(chosen);
    m_edit->setText(m_path);
}

// On OK, m_path is overwritten from the edit text. If the operator cleared the edit, path()
// becomes empty even if a path was chosen earlier.
void DialogPWD::on_buttonBox_clicked(QAbstractButton* button)
{
    if (m_buttons->buttonRole(button) == QDialogButtonBox::AcceptRole) {
        // A typed path counts as much as a chosen one.
        m_path = withDirSlash(m_edit->text());
        qDebug() << "PWD Path:" << m_path;
    } else {
        qDebug() << "DlgPwd Button Cancle has been clicked";
    }
}
