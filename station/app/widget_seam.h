// The station's seam with real widgets: modal message boxes, the desktop's
// URL handler and detached processes.
#ifndef TSR_STATION_APP_WIDGET_SEAM_H
#define TSR_STATION_APP_WIDGET_SEAM_H

#include "station_seam.h"

#include <QPointer>
#include <QWidget>

class WidgetSeam : public StationSeam {
public:
    // Boxes are modal to parent (may be null: application modal).
    explicit WidgetSeam(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }

    void critical(const QString& title, const QString& text) override;
    void warning(const QString& title, const QString& text) override;
    void information(const QString& title, const QString& text) override;
    bool question(const QString& title, const QString& text) override;
    bool openUrl(const QUrl& url) override;
    bool startDetached(const QString& program, const QStringList& args, const QString& workingDir) override;

private:
    QPointer<QWidget> parent_;
};

#endif
