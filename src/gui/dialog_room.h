#pragma once

#include <QObject>

class QDialog;

namespace tandrel {

// Makes every dialog of the program wide enough for its title. A message box or input dialog
// sizes itself by its text alone, and the window manager then cuts a longer title short
// ("Enter R…t Token"). Installed once on the application, it widens each dialog as it is shown.
class DialogRoom : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The width a dialog needs for its title beside the window manager's icon and buttons.
    static int title_width(const QDialog* dialog);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace tandrel
