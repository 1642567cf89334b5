#pragma once

#include <QBoxLayout>

namespace tandrel {

// The account pages keep their fields in a narrow column in the middle of the window.
inline void set_page_margins(QBoxLayout* layout) { layout->setContentsMargins(50, 200, 50, 200); }

} // namespace tandrel
