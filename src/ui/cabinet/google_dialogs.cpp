/*
 * Three windows that bring Google content into the file cabinet: one asks a model for a search
 * expression, one searches Drive and imports the ticked files, and one stores the result of a
 * Gmail search as a single entry. Their handlers read the input fields on the window thread and
 * give copies to run_in_background, whose done callback then updates the labels and lists back on
 * that thread. Both import windows open the query helper through open_helper, which writes the
 * answer into their query field. An import reports its keys through on_import_cb only after
 * something was stored.
 */
#include "ui/cabinet/google_dialogs.h"

#include "connectors/gmail_importer.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "support/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace ui {

namespace {

// Qt hides a visible widget when its window flags change, so a call on a window already on screen
// would need a show() after it.
void keep_on_top(OrvexWindow* window) {
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

// Runs work on the services' tasks and hands its result to the window thread
// through the handle; a task that fails or is refused hands on an empty result.
template <class Result>
void run_in_background(support::TaskService* tasks, const UiHandle& handle, std::string name,
                       std::function<Result(support::TaskContext&)> work, std::function<void(Result)> done) {
    // Both captures are copies, so deliver can be called from a task after this function has
    // returned. The inner lambda is mutable because a const capture could not be moved into done;
    // the result would be copied instead.
    auto deliver = [handle, done](Result result) {
        handle.post([done, result = std::move(result)]() mutable { done(std::move(result)); });
    };
    // A null task service is treated like a refused start: both give id 0. After a successful
    // start, work runs off the window thread and must not touch widgets; only done may do that.
    const support::TaskId id =
        tasks ? tasks->start_for_result<Result>(std::move(name), std::move(work), deliver,
                                                {nullptr,
                                                 [deliver](const support::TaskEnd& end) {
                                                     // Only a failed end answers here. A task that
                                                     // succeeds hands its result over through deliver, so
                                                     // answering that end as well would call done twice.
                                                     if (end.outcome == support::TaskOutcome::failed)
                                                         deliver(Result{});
                                                 }})
              : 0;
    // Without this a refused start would never reach done, and a caller that has opened a
    // please-wait window would leave it standing. The empty result takes the same posted path as a
    // real one.
    if (id == 0) deliver(Result{});
}

}  // namespace

// ---- query helper ----------------------------------------------------------------------

AIQueryHelperDialog::AIQueryHelperDialog(QWidget* parent, GoogleDialogServices services_in,
                                         std::string model_in, std::string context,
                                         std::function<void(const std::string&)> apply)
    : OrvexWindow(parent, 400, 250, QString::fromLatin1(core::QUERY_HELPER_TITLE)),
      services(std::move(services_in)),
      model(std::move(model_in)),
      prompt_context(std::move(context)),
      on_apply(std::move(apply)) {
    keep_on_top(this);
    // Giving the layout this window as parent installs it, and the widgets added below are owned
    // by the window through their parent, so the destructor needs no cleanup code.
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(QStringLiteral("Describe what you want to find:"), this));
    wish = new QPlainTextEdit(this);
    wish->setFixedHeight(80);
    column->addWidget(wish);
    auto* row = new QHBoxLayout();
    status_label = make_label(this, {}, {.colour = colours::QUIET_TEXT});
    row->addWidget(status_label, 1);
    btn_generate = make_button(this, QStringLiteral("Generate Query"), QString::fromLatin1(ACCENT_GREEN),
                               true, [this] { generate_query(); });
    row->addWidget(btn_generate);
    column->addLayout(row);
    column->addStretch(1);
    raise();
}

void AIQueryHelperDialog::generate_query() {
    const std::string text = support::text::strip(wish->toPlainText().toStdString());
    // The text is already stripped here, so a wish of nothing but blanks counts as empty and
    // starts no model call.
    if (text.empty() || closing()) return;
    status_label->setText(QString::fromLatin1(core::QUERY_HELPER_THINKING));
    core::ModelRequest request;
    request.node_title = core::QUERY_HELPER_STEP;
    request.model = model;
    // prompt_context holds the instruction chosen by the dialog that opened the helper, so the
    // same code serves both Drive and Gmail search expressions.
    request.prompt = core::query_helper_request(prompt_context, text);
    request.system_instruction = core::QUERY_HELPER_SYSTEM;
    request.use_global_style = false;
    // The task gets copies of the model call and the request, since the members belong to the
    // window thread and the window may go while the model is still working. An unset ask_model
    // yields an empty answer instead of a call on an empty std::function, which would throw.
    run_in_background<std::string>(
        services.tasks, UiHandle(this), "Query helper",
        [ask = services.ask_model, request](support::TaskContext&) {
            return ask ? ask(request).text : std::string();
        },
        [this](std::string answer) {
            // The button stays enabled while the model works, so two clicks can start two tasks.
            // The first answer to arrive is applied and starts the close; an answer that comes
            // during the closing is dropped here and cannot overwrite the field.
            if (closing()) return;
            if (on_apply) on_apply(core::clean_query_answer(answer));
            close_animate();
        });
}

namespace {

// The helper's answer replaces the expression field.
AIQueryHelperDialog* open_helper(QWidget* parent, const GoogleDialogServices& services,
                                 const std::string& model, const char* instruction, QLineEdit* expression) {
    // The helper keeps a QPointer to the field, not a bare pointer: it turns null when the line
    // edit is destroyed, and an answer that comes later is then ignored.
    return new AIQueryHelperDialog(parent, services, model, instruction,
                                   [field = QPointer<QLineEdit>(expression)](const std::string& answer) {
                                       if (field) field->setText(qs(answer));
                                   });
}

}  // namespace

// ---- Drive ---------------------------------------------------------------------------------

GDriveImportDialog::GDriveImportDialog(QWidget* parent, GoogleDialogServices services_in, ImportDone done,
                                       std::string model_in)
    : OrvexWindow(parent, 600, 500, QString::fromLatin1(core::DRIVE_DIALOG_TITLE)),
      services(std::move(services_in)),
      on_import_cb(std::move(done)),
      model(std::move(model_in)) {
    // The flag is set before the child widgets are built. The search row and the bottom row stay
    // fixed, while the scroll area between them takes the spare height through its stretch of 1.
    keep_on_top(this);
    auto* column = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel(QStringLiteral("Query:"), this));
    query = new QLineEdit(QString::fromLatin1(connectors::DEFAULT_DRIVE_QUERY), this);
    top->addWidget(query, 1);
    btn_ai = make_button(this, QStringLiteral("\u2728 AI"), QString::fromLatin1(ACCENT_GREEN), true,
                         [this] { open_query_helper(); });
    top->addWidget(btn_ai);
    btn_search = make_button(this, QStringLiteral("Search"), QString::fromLatin1(ACCENT_GREEN), true,
                             [this] { search(); });
    top->addWidget(btn_search);
    column->addLayout(top);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    // show_results and clear_list work on this layout later, so it is kept as a member. Top
    // alignment stops a short list from being spread over the whole height.
    list_layout = new QVBoxLayout(content);
    list_layout->setAlignment(Qt::AlignTop);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    auto* bottom = new QHBoxLayout();
    status_label = make_label(this, QString::fromLatin1(core::DRIVE_READY), {.colour = colours::QUIET_TEXT});
    bottom->addWidget(status_label, 1);
    btn_import = make_button(this, QStringLiteral("Import Selected"), QString::fromLatin1(ACCENT_GREEN), true,
                             [this] { import_selected(); });
    bottom->addWidget(btn_import);
    column->addLayout(bottom);
    raise();
}

void GDriveImportDialog::open_query_helper() {
    query_helper = open_helper(this, services, model, core::DRIVE_QUERY_INSTRUCTION, query);
}

void GDriveImportDialog::clear_list() {
    // Deleting a widget also takes it out of its layout, so no separate removal is needed. The
    // vector is emptied and empty_label reset afterwards, because a second call would otherwise
    // delete the same objects again; deleting a null empty_label does nothing.
    for (QCheckBox* box : boxes) delete box;
    boxes.clear();
    delete empty_label;
    empty_label = nullptr;
}

void GDriveImportDialog::search() {
    if (closing()) return;
    const std::string expression = query->text().toStdString();
    status_label->setText(QString::fromLatin1(core::DRIVE_SEARCHING));
    clear_list();
    // The model is cleared together with the boxes, so that files of the previous list do not stay
    // selected for import while the new search runs with nothing on screen.
    search_state.clear();
    using Files = std::vector<connectors::DriveFile>;
    // A failed search counts as an empty one.
    run_in_background<Files>(
        services.tasks, UiHandle(this), "Drive search",
        [api = services.google, expression](support::TaskContext&) {
            return connectors::search_files(api, expression);
        },
        [this](Files files) { show_results(std::move(files)); });
}

void GDriveImportDialog::show_results(std::vector<connectors::DriveFile> files) {
    // search() has cleared the list already, but two searches may overlap: both clear first and
    // then deliver one after the other. Clearing again makes the second result replace the first
    // instead of being added below it.
    clear_list();
    search_state.set_results(std::move(files));
    // The records are read back from search_state because files has been moved from and must not
    // be used any more.
    const auto& records = search_state.records();
    if (records.empty()) {
        status_label->setText(QString::fromLatin1(core::DRIVE_NOTHING_FOUND));
        empty_label =
            make_label(nullptr, QString::fromLatin1(core::DRIVE_EMPTY_LIST), {.colour = colours::QUIET_TEXT});
        // The label was made without a parent; adding it to the layout makes it a child of the
        // scroll content.
        list_layout->addWidget(empty_label);
        return;
    }
    for (const auto& file : records) {
        auto* box = new QCheckBox(button_label(core::drive_file_label(file)));
        box->setChecked(false);
        // Ticks are kept by file id, copied into the handler, so a box does not depend on its row
        // number or on a reference into the records.
        connect(box, &QCheckBox::toggled, this,
                [this, id = file.id](bool on) { search_state.set_ticked(id, on); });
        list_layout->addWidget(box);
        boxes.push_back(box);
    }
    status_label->setText(qs(core::drive_found_text(records.size())));
}

void GDriveImportDialog::import_selected() {
    if (closing()) return;
    // The order of the checks matters: an empty choice and a missing cabinet both return before
    // the please-wait window opens, so neither leaves one behind.
    const std::vector<std::string> ids = search_state.ticked_ids();
    if (ids.empty()) {
        status_label->setText(QString::fromLatin1(core::DRIVE_SELECT_ONE));
        return;
    }
    if (!services.cabinet) return;
    status_label->setText(QString::fromLatin1(core::DRIVE_IMPORTING));
    please_wait = new LoadingWindow(this, qs(core::drive_importing_text(ids.size())));
    using Keys = std::vector<std::string>;
    // The task works on a snapshot of the records and ids, so a new search during the download
    // does not change what is imported. The cabinet is captured as a bare pointer and must outlive
    // the task. Entries are written from within the task, and the cancel flag is passed on so that
    // the import can be stopped.
    run_in_background<Keys>(
        services.tasks, UiHandle(this), "Drive import",
        [api = services.google, cabinet = services.cabinet, records = search_state.records(),
         ids](support::TaskContext& context) {
            return core::import_drive_files(
                *cabinet, records, ids,
                [&api](const std::string& file_id, const std::string& mime) {
                    return connectors::download_file(api, file_id, mime);
                },
                &context.cancel_flag());
        },
        [this](Keys keys) {
            // please_wait is a QPointer and is null if the window has already gone. It is closed
            // before the result is judged, so a failed or refused import takes it down too.
            if (please_wait) please_wait->close_animate();
            if (keys.empty()) {
                status_label->setText(QString::fromLatin1(core::DRIVE_IMPORT_FAILED));
                return;
            }
            // The count comes from the keys returned, not from the ticks: with 5 files ticked and
            // 3 keys back, the text is built from 3.
            status_label->setText(qs(core::drive_imported_text(keys.size())));
            if (on_import_cb) on_import_cb(keys);
        });
}

// ---- Gmail ---------------------------------------------------------------------------------

GmailImportDialog::GmailImportDialog(QWidget* parent, GoogleDialogServices services_in, ImportDone done,
                                     std::string model_in)
    : OrvexWindow(parent, 500, 300, QString::fromLatin1(core::GMAIL_DIALOG_TITLE)),
      services(std::move(services_in)),
      on_import_cb(std::move(done)),
      model(std::move(model_in)) {
    keep_on_top(this);
    auto* column = new QVBoxLayout(this);
    // The input fields sit in a scroll area, so in a low window they scroll while the status line
    // and the import button below stay in view.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* fields = new QVBoxLayout(content);
    auto* query_row = new QHBoxLayout();
    query_row->addWidget(new QLabel(QStringLiteral("Gmail Search Query:"), content), 1);
    btn_ai = make_button(content, QStringLiteral("\u2728 AI"), QString::fromLatin1(ACCENT_GREEN), true,
                         [this] { open_query_helper(); });
    query_row->addWidget(btn_ai);
    fields->addLayout(query_row);
    query = new QLineEdit(QString::fromLatin1(core::GMAIL_DEFAULT_QUERY), content);
    fields->addWidget(query);
    fields->addWidget(new QLabel(QStringLiteral("Max Emails to Fetch:"), content));
    limit = new QLineEdit(QString::fromLatin1(core::GMAIL_DEFAULT_LIMIT), content);
    fields->addWidget(limit);
    fields->addWidget(new QLabel(QStringLiteral("Save As (File Cabinet Name):"), content));
    save_name = new QLineEdit(QString::fromLatin1(core::GMAIL_DEFAULT_SAVE_NAME), content);
    fields->addWidget(save_name);
    fields->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    auto* bottom = new QHBoxLayout();
    status_label = make_label(this, {}, {.colour = colours::QUIET_TEXT});
    bottom->addWidget(status_label, 1);
    btn_import = make_button(this, QStringLiteral("Import Emails"), QString::fromLatin1(ACCENT_GREEN), true,
                             [this] { import_emails(); });
    bottom->addWidget(btn_import);
    column->addLayout(bottom);
    raise();
}

void GmailImportDialog::open_query_helper() {
    query_helper = open_helper(this, services, model, core::GMAIL_QUERY_INSTRUCTION, query);
}

void GmailImportDialog::import_emails() {
    if (closing()) return;
    const std::string expression = query->text().toStdString();
    const std::optional<int> max = core::parse_email_limit(limit->text().toStdString());
    // Text that does not parse as a limit stops here, before the please-wait window opens or a
    // task starts, and the fields keep their contents for correction.
    if (!max) {
        status_label->setText(QString::fromLatin1(core::GMAIL_LIMIT_NOT_INTEGER));
        return;
    }
    // The entry name is fixed now and captured by value, so typing in the field during the fetch
    // does not change where the messages are stored.
    const std::string name = core::gmail_save_name(save_name->text().toStdString());
    please_wait = new LoadingWindow(this, QString::fromLatin1(core::GMAIL_FETCHING));
    run_in_background<connectors::GmailImportResult>(
        services.tasks, UiHandle(this), "Gmail import",
        [api = services.google, expression, count = *max](support::TaskContext& context) {
            return connectors::import_gmail_filtered(api, expression, count, &context.cancel_flag());
        },
        [this, name, cabinet = services.cabinet](connectors::GmailImportResult result) {
            if (please_wait) please_wait->close_animate();
            if (result.count <= 0 || !cabinet) {
                status_label->setText(QString::fromLatin1(core::GMAIL_NOTHING_STORED));
                return;
            }
            cabinet->set(name, core::gmail_entry_content(name, result.text));
            status_label->setText(qs(core::gmail_imported_text(result.count)));
            // All messages share one entry, so the list of keys holds just its name, however many
            // were fetched.
            if (on_import_cb) on_import_cb({name});
        });
}

}  // namespace ui
