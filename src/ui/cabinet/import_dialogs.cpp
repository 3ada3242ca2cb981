/*
 * Two windows that let the user choose what an import takes, before the import itself runs
 * elsewhere. Each keeps its choices in a core model named state: check boxes write their ticks
 * into it, and the confirming button reads the choice back and hands it to a callback.
 * BatchLinkDialog knows its rows from the start, while MboxImportDialog opens with a placeholder
 * and fills its list when a background scan reports to on_labels. In both, the callback is given
 * up on first use and the window then closes.
 */
#include "ui/cabinet/import_dialogs.h"

#include "ui/kit/lists.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"

#include <QCheckBox>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

namespace ui {

namespace {

// "Select All" and "Select None" in a row of their own.
void add_select_row(QWidget* parent, QVBoxLayout* layout, QPushButton*& all, QPushButton*& none,
                    const std::function<void(bool)>& set_all) {
    // The two buttons are returned through the pointer references, which the callers bind to their
    // members. The handlers hold copies of set_all, as the caller's function is a temporary, and
    // parent as context object ends the connections with the window.
    auto* row = new QHBoxLayout();
    all = new QPushButton(QStringLiteral("Select All"), parent);
    none = new QPushButton(QStringLiteral("Select None"), parent);
    row->addWidget(all);
    row->addWidget(none);
    row->addStretch(1);
    layout->addLayout(row);
    QObject::connect(all, &QPushButton::clicked, parent, [set_all] { set_all(true); });
    QObject::connect(none, &QPushButton::clicked, parent, [set_all] { set_all(false); });
}

}  // namespace

// ---- BatchLinkDialog ---------------------------------------------------------------

BatchLinkDialog::BatchLinkDialog(QWidget* parent, std::vector<std::string> paths, Callback cb)
    : OrvexWindow(parent, 600, 500, QString()), state(std::move(paths)), callback(std::move(cb)) {
    // The title is set here and not through the base constructor because it comes from state,
    // which is built only after the base class.
    setWindowTitle(qs(state.title()));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading_label(this, QString::fromUtf8(core::LINK_HEADING)));
    layout->addWidget(new QLabel(QString::fromUtf8(core::LINK_HELP), this));

    add_select_row(this, layout, btn_all, btn_none, [this](bool on) { set_all(on); });

    QVBoxLayout* column = make_list(this, layout).column;
    for (size_t i = 0; i < state.paths().size(); ++i) {
        auto* box = new QCheckBox(button_label(core::BatchLinkModel::display_name(state.paths()[i])));
        // The tick is set before the signal is connected, so filling the list does not write back
        // into the model. The index i ties a box to its path, which requires that the paths keep
        // their order while the window lives.
        box->setChecked(state.ticked(i));
        box->setToolTip(plain_tooltip(qs(state.paths()[i])));
        connect(box, &QCheckBox::toggled, this, [this, i](bool on) { state.set_ticked(i, on); });
        column->addWidget(box);
        boxes.push_back(box);
    }

    auto* foot = new QHBoxLayout();
    btn_cancel = new QPushButton(QStringLiteral("Cancel Import"), this);
    btn_import = new QPushButton(QStringLiteral("Import Selected"), this);
    foot->addWidget(btn_cancel);
    foot->addStretch(1);
    foot->addWidget(btn_import);
    layout->addLayout(foot);
    // Cancelling only closes the window; the callback is not called, so no path is handed on.
    connect(btn_cancel, &QPushButton::clicked, this, [this] { close_animate(); });
    connect(btn_import, &QPushButton::clicked, this, [this] { confirm(); });
    raise();
}

void BatchLinkDialog::set_all(bool value) {
    // The model is set first. Each box that changes then emits toggled and writes the same value
    // again through set_ticked, so both sides agree.
    state.select_all(value);
    for (QCheckBox* box : boxes) box->setChecked(value);
}

void BatchLinkDialog::confirm() {
    if (closing()) return;
    // The callback is moved out and the member emptied explicitly, since a moved-from
    // std::function is left in an unspecified state. It can therefore run only once, even if it
    // leads back into confirm().
    Callback cb = std::move(callback);
    callback = {};
    // The full list of paths goes out along with the linked ones: of three files with only the
    // second ticked, the callback gets three paths and one link.
    if (cb) cb(state.paths(), state.linked());
    close_animate();
}

// ---- MboxImportDialog --------------------------------------------------------------

MboxImportDialog::MboxImportDialog(QWidget* parent, std::string path, Callback cb, core::LabelScanner scanner,
                                   support::TaskService& tasks, core::Prompter* prompter_in)
    : OrvexWindow(parent, 600, 650, QString::fromLatin1(core::MBOX_DIALOG_TITLE)),
      state(std::move(path)),
      callback(std::move(cb)),
      own_prompter(prompter_or_boxes(prompter_in, this)),
      prompter(own_prompter.get()) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading_label(this, QString::fromLatin1(core::MBOX_HEADING)));
    base = new QLineEdit(QString::fromLatin1(core::MBOX_DEFAULT_BASE), this);
    layout->addWidget(base);

    add_select_row(this, layout, btn_all, btn_none, [this](bool on) { set_all(on); });

    list_layout = make_list(this, layout, {.frame = new QGroupBox(QStringLiteral("Labels"), this)}).column;
    placeholder = new QLabel(QString::fromLatin1(core::MBOX_SCANNING_TEXT));
    list_layout->addWidget(placeholder);

    auto* sender_row = new QHBoxLayout();
    sender_row->addWidget(new QLabel(QStringLiteral("Sender Filter:"), this));
    sender = new QLineEdit(this);
    sender_row->addWidget(sender, 1);
    layout->addLayout(sender_row);

    btn_process = new QPushButton(qs(state.button_text()), this);
    // Text and enabled state are both taken from the model, here for the time of the scan and
    // again in on_labels once it has ended.
    btn_process->setEnabled(state.button_enabled());
    layout->addWidget(btn_process);
    connect(btn_process, &QPushButton::clicked, this, [this] { process(); });
    raise();

    const UiHandle handle(this);
    const std::string archive = state.path();
    using Found = std::optional<std::vector<std::string>>;
    // The scan owns the scanner and a copy of the path, so it uses nothing of the window while it
    // runs on a task.
    std::function<Found(support::TaskContext&)> scan = [scanner = std::move(scanner),
                                                        archive](support::TaskContext&) -> Found {
        if (!scanner) return std::nullopt;
        // An exception is turned into an ordinary result here because this start passes no handler
        // for a failed task; letting it escape would leave the placeholder with its scanning text.
        try {
            return scanner(archive);
        } catch (...) {
            return std::nullopt;  // a failed scan offers no labels
        }
    };
    const support::TaskId id =
        tasks.start_for_result<Found>("Scan mail labels", std::move(scan), [handle, this](Found labels) {
            handle.post([this, labels = std::move(labels)]() mutable { on_labels(std::move(labels)); });
        });
    // A refused start is answered directly, as the constructor already runs on the window thread.
    // This must stay last: on_labels uses the placeholder, the list and the button built above.
    if (id == 0) on_labels(std::nullopt);
}

void MboxImportDialog::close_animate() {
    // The model learns of the close before the closing starts; on_labels asks it, through
    // scan_finished, whether a result still counts.
    state.close();
    OrvexWindow::close_animate();
}

void MboxImportDialog::on_labels(std::optional<std::vector<std::string>> labels) {
    if (!state.scan_finished(std::move(labels))) return;
    // A text from the model means there are no boxes to show, so the placeholder stays and
    // explains why. Otherwise it gives way to one unticked box per label.
    if (auto text = state.placeholder()) {
        placeholder->setText(qs(*text));
        placeholder->setWordWrap(true);
    } else {
        list_layout->removeWidget(placeholder);
        placeholder->deleteLater();
        // The pointer is reset at once because deleteLater destroys the label later, from the
        // event loop, and list_placeholder() would otherwise return a dying widget.
        placeholder = nullptr;
        for (size_t i = 0; i < state.labels().size(); ++i) {
            auto* box = new QCheckBox(button_label(state.labels()[i]));
            box->setChecked(false);
            connect(box, &QCheckBox::toggled, this, [this, i](bool on) { state.set_ticked(i, on); });
            list_layout->addWidget(box);
            boxes.push_back(box);
        }
    }
    btn_process->setText(qs(state.button_text()));
    btn_process->setEnabled(state.button_enabled());
}

void MboxImportDialog::set_all(bool value) {
    state.select_all(value);
    for (QCheckBox* box : boxes) box->setChecked(value);
}

void MboxImportDialog::process() {
    if (closing()) return;
    // The model decides whether the press counts. On the first two verdicts the window stays open
    // with its callback intact, so the user can tick a label and press again.
    switch (state.process()) {
        case core::MboxImportModel::Verdict::Ignored:
            return;
        case core::MboxImportModel::Verdict::NoLabelTicked:
            prompter->show_warning(core::MBOX_NO_LABELS_TITLE, core::MBOX_SELECT_ONE_TEXT);
            return;
        case core::MboxImportModel::Verdict::Accepted:
            break;
    }
    Callback cb = std::move(callback);
    callback = {};
    // For an archive without labels this list is empty, which stands for every message. Base name
    // and sender filter are passed on exactly as typed.
    const std::vector<std::string> chosen = state.chosen();
    if (cb) cb(state.path(), base->text().toStdString(), chosen, sender->text().toStdString());
    close_animate();
}

}  // namespace ui
