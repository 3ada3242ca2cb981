/*
 * Builds the wizard's first page from fixed sentences and the document's key, which the step holds
 * by reference, so the key's owner must outlive it.
 */
#include "ui/mass_editor/mass_editor_step_document.h"

#include "ui/kit/form_column.h"
#include "ui/kit/qt_text.h"

namespace ui {

void DocumentStep::show(FormColumn& column) {
    column.heading(QStringLiteral("Confirm document"));
    column.label(QStringLiteral("Document: ") + qs(file_key), {.plain = true});
    column.label(
        QStringLiteral("The Mass Editor will apply tasks from a table or manual list to this document."),
        {.wrap = true});
    column.stretch();
}

}  // namespace ui
