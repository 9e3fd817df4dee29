// Where the password file (or directory of password files) of the keys is.
#ifndef TSR_STATION_DIALOGS_DIALOG_PWD_H
#define TSR_STATION_DIALOGS_DIALOG_PWD_H

#include <QDialog>
#include <QString>

#include <functional>

class QAbstractButton;
class QDialogButtonBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class DialogPWD : public QDialog {
    Q_OBJECT
public:
    // Asks the operator for a directory (true) or a file (false); empty when
    // nothing was chosen. The default opens the file dialogs.
    using Chooser = std::function<QString(QWidget* parent, bool directory)>;

    explicit DialogPWD(QWidget* parent = nullptr);

    // A non-empty path fills the line edit and selects File or Dir by what
    // exists under it.
    void setPath(const QString& path);
    // The chosen path; a directory always ends with "/".
    QString path() const { return m_path; }
    void setChooser(Chooser chooser) { m_chooser = std::move(chooser); }

public slots:
    void HandlePwd();
    void on_buttonBox_clicked(QAbstractButton* button);

private:
    QGroupBox* m_group;
    QRadioButton* m_dir;
    QRadioButton* m_file;
    QLineEdit* m_edit;
    QPushButton* m_browse;
    QDialogButtonBox* m_buttons;
    QString m_path;
    Chooser m_chooser;
};

#endif
