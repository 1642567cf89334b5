#include "gui/dialog_room.h"

#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace tandrel {

namespace {
// The title bar's own parts: the icon, the close, maximise and minimise buttons, the margins.
constexpr int TITLE_BAR_PARTS = 160;
const char* const WIDENED = "tandrel_widened";
} // namespace

int DialogRoom::title_width(const QDialog* dialog) {
    // Title bars often use a bolder or larger font than the dialog's own; a quarter more
    // leaves room for that.
    const int text = QFontMetrics(dialog->font()).horizontalAdvance(dialog->windowTitle());
    return text + text / 4 + TITLE_BAR_PARTS;
}

bool DialogRoom::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Show)
        return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (!dialog || dialog->windowTitle().isEmpty() || dialog->property(WIDENED).toBool())
        return false;
    dialog->setProperty(WIDENED, true);
    const int needed = title_width(dialog);
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        // A message box fixes its own size from its layout when it is shown (after this
        // filter), and ignores a minimum width: a spacer across its grid widens the layout.
        if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
            grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                          grid->rowCount(), 0, 1, grid->columnCount());
    } else if (dialog->minimumWidth() < needed) {
        dialog->setMinimumWidth(needed);
    }
    return false;
}

} // namespace tandrel
