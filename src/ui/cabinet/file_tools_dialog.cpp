/*
 * Builds the tools window of one cabinet entry and wires its buttons to a core::FileToolsModel,
 * which does the work and answers with a ToolsFeedback. Most actions pass that answer to show(),
 * which writes the status line or raises an error box and may then close the window. The two AI
 * actions go through suggest() instead, which runs the request as a task; their answers only fill
 * an input field, and a separate button applies it. The constructor reads the entry's kind and
 * source once to decide which controls exist, so header code has to allow for a missing box.
 */
#include "ui/cabinet/file_tools_dialog.h"

#include "orvex_engine/data/content_analyzer.h"
#include "ui/cabinet/ui_dialogs.h"
#include "ui/kit/buttons.h"
#include "ui/kit/form_column.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {
namespace {

// The grey bold heading of a section.
const LabelLook SECTION_HEADING{.colour = colours::QUIET_TEXT, .bold = true};

}  // namespace

// The initialisers rely on the member order in the class: env is declared before tools and
// data_analyst, so it already holds the moved environment when they read it. Moving env below them
// would break this. The workspace pointer is dereferenced here and so must not be null.
FileToolsDialog::FileToolsDialog(QWidget* parent, const std::string& key, FileToolsEnvironment environment)
    : OrvexWindow(parent, 500, 650, qs("Tools: " + key)),
      env(std::move(environment)),
      tools(*env.workspace, key, env.hooks),
      data_analyst(std::make_shared<orvex::DataAnalyst>(env.router, env.model_name)) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    auto button = [this](const QString& label, std::function<void()> action, bool available = true) {
        // Tested before the std::move in the next statement, after which action can no longer be
        // relied on. An empty function gives a visible but disabled button.
        const bool enabled = available && action;
        auto* b = make_button(this, label, QString::fromLatin1(ACCENT_GREEN), true, std::move(action),
                              accent_look());
        b->setEnabled(enabled);
        return b;
    };

    FormColumn col(this, layout);
    col.label(QStringLiteral("FILE IDENTITY"), SECTION_HEADING);
    name = new QLineEdit(qs(key), this);
    col.row({{name, 1},
             button(QString::fromUtf8("\u2728 AI Suggest"), [this] { ai_suggest_name(); }),
             button(QStringLiteral("Save Name"), [this] { save_name(); })});

    col.label(QStringLiteral("DATA SOURCE & EXPORT"), SECTION_HEADING);
    auto* data = new QHBoxLayout();
    if (tools.is_table()) {
        data->addWidget(
            button(QString::fromUtf8("\U0001F4BE Export Table to CSV"), [this] { export_table(); }));
    }
    // Decided once, while the window is built. Without a source path the entry gets the link
    // button instead of refresh, and the source label stays null.
    if (tools.source_path()) {
        data->addWidget(
            button(QString::fromUtf8("\U0001F504 Refresh from Source"), [this] { refresh_source(); }));
    } else {
        data->addWidget(
            button(QString::fromUtf8("\U0001F517 Link to Source File"), [this] { link_source(); }));
    }
    data->addStretch(1);
    layout->addLayout(data);
    if (tools.source_path()) {
        source = col.label(qs(core::source_line(*tools.source_path())), {.colour = colours::QUIET_TEXT});
    }

    col.label(QStringLiteral("CONTENT TOOLS"), SECTION_HEADING);
    col.row({button(QString::fromUtf8("\U0001F441\uFE0F View Content"), [this] { view_content(); }),
             button(QString::fromUtf8("\U0001F4CA Analyze / Report"), [this] { show_report(); }),
             RowPart::gap()});

    if (tools.is_table()) {
        // Hands an empty callback on as an empty function, so that button() disables it. Wrapping
        // it regardless would produce a non-empty lambda, and the button would be enabled with
        // nothing to call.
        auto opener = [this](const std::function<void(FileToolsDialog&)>& open) -> std::function<void()> {
            if (!open) return {};
            return [this, open] { open(*this); };
        };
        col.row({button(QString::fromUtf8("\u2702\uFE0F Subset"), opener(env.open_subset)),
                 button(QString::fromUtf8("\U0001F522 Numerical Recode"), opener(env.open_numerical_recode)),
                 button(QString::fromUtf8("\U0001F4DD Text Recode"), opener(env.open_text_recode)),
                 RowPart::gap()});

        // Created for tables only; for other entries headers stays null, which ai_infer_headers()
        // and apply_headers() check first.
        headers = col.add(new QPlainTextEdit(qs(tools.first_line()), this));
        headers->setFixedHeight(100);
        col.row({button(QString::fromUtf8("\u2728 AI Infer Headers"), [this] { ai_infer_headers(); }),
                 RowPart::gap(), button(QStringLiteral("Apply New Headers"), [this] { apply_headers(); })});
    }
    layout->addStretch(1);
    status = col.label({}, {.colour = colours::QUIET_TEXT, .wrap = true});

    ask_export_path = [this](const std::string& proposed) -> std::optional<std::string> {
        QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export Table to CSV"), qs(proposed),
                                                    QStringLiteral("CSV (*.csv)"));
        if (path.isEmpty()) return std::nullopt;
        // Only a name with no suffix at all gets one: "sales" becomes "sales.csv", while
        // "sales.txt" and "sales.v2" stay as typed.
        if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".csv");
        return path.toStdString();
    };
    ask_source_file = [this]() -> std::optional<std::string> {
        const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Select Source File"));
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
    };
}

FileToolsDialog::~FileToolsDialog() {
    // The QPointer is null once the loading window has been destroyed, so this closes only one
    // that still exists.
    if (waiting) waiting->close_animate();
}

core::Prompter& FileToolsDialog::ask() {
    // Made on first use and kept, so later questions and errors from this window share one
    // prompter.
    if (!own_prompter) own_prompter = prompter_or_boxes(env.prompter, this);
    return *own_prompter;
}

QPushButton* FileToolsDialog::find_button(const QString& label) const {
    return ui::find_button(*this, label);
}

void FileToolsDialog::_set_status(const QString& text) {
    // This window stays on top and may cover the cabinet's line.
    if (status) status->setText(text);
    if (env.set_status) env.set_status(text);
}

void FileToolsDialog::show(const core::ToolsFeedback& feedback) {
    switch (feedback.kind) {
        case core::ToolsFeedback::Kind::Nothing:
            // Returns rather than breaks, so feedback of this kind skips the close_window check
            // below.
            return;
        case core::ToolsFeedback::Kind::Status:
            _set_status(qs(feedback.text));
            break;
        case core::ToolsFeedback::Kind::Error:
            ask().show_error(feedback.title, feedback.text);
            break;
    }
    // Comes last, so the message has been delivered before the window starts to close.
    if (feedback.close_window) close_animate();
}

void FileToolsDialog::suggest(std::function<std::string(const orvex::DataAnalyst&)> request,
                              std::function<void(const QString&)> done) {
    // The task holds its own share of the analyst and never goes through this, so the analyst
    // outlives the window if that closes during a request. A request must capture what it needs by
    // value and leave widgets to done.
    std::shared_ptr<const orvex::DataAnalyst> helper = data_analyst;
    ask_behind_loading_window(
        *this, env.tasks, waiting, "File tools suggestion",
        [helper, request = std::move(request)] { return request(*helper); },
        [done = std::move(done)](const std::string& answer) { done(qs(answer)); });
}

void FileToolsDialog::ai_suggest_name() {
    // Read before the task starts, so the request works on its own copy and does not touch the
    // model from another thread.
    const std::string text = tools.content();
    suggest([text](const orvex::DataAnalyst& a) { return a.suggest_name(text); },
            [this](const QString& answer) { name->setText(answer); });
}

void FileToolsDialog::save_name() {
    const core::ToolsFeedback said = tools.rename(name->text().toStdString());
    // After a successful rename, title and field are reloaded from the model, so they show the key
    // it now holds. After an error the typed name stays in the field for another try.
    if (said.kind == core::ToolsFeedback::Kind::Status) {
        setWindowTitle(qs("Tools: " + tools.key()));
        name->setText(qs(tools.key()));
    }
    show(said);
}

void FileToolsDialog::export_table() {
    // Checked before the file dialog, so an entry that can't be exported is refused without first
    // asking for a path.
    if (auto refused = tools.export_precheck()) {
        show(*refused);
        return;
    }
    const std::optional<std::string> path =
        ask_export_path ? ask_export_path(core::export_file_name(tools.key())) : std::nullopt;
    if (!path) return;
    show(tools.export_csv(*path));
}

void FileToolsDialog::link_source() {
    // An unset chooser counts as a cancelled one: nothing is linked and no message appears.
    const std::optional<std::string> path = ask_source_file ? ask_source_file() : std::nullopt;
    if (!path) return;
    show(tools.link(*path));
}

void FileToolsDialog::refresh_source() {
    show(tools.refresh());
}

void FileToolsDialog::view_content() {
    if (tools.is_table()) {
        new TableViewerDialog(this, tools.key(), tools.content());
    } else {
        new TextViewerDialog(this, tools.key(), tools.content());
    }
}

void FileToolsDialog::show_report() {
    new ReportViewerDialog(this, tools.key(), orvex::ContentAnalyzer::generate_deep_report(tools.content()));
}

void FileToolsDialog::ai_infer_headers() {
    if (!headers) return;
    const std::string text = tools.content();
    // Written on the task's thread, read once the answer is back.
    auto error = std::make_shared<std::string>();
    suggest([text, error](const orvex::DataAnalyst& a) { return a.suggest_headers(text, error.get()); },
            [this, error](const QString& answer) {
                // The error is looked at before the answer: if it holds text, the answer is
                // dropped and the header box keeps what it had. Both lambdas share ownership of
                // the string, so it lasts until the later one is gone.
                if (!error->empty()) {
                    show(core::ToolsFeedback::error("AI Infer", orvex::SUGGESTION_NOT_USED + *error + "."));
                    return;
                }
                if (headers) headers->setPlainText(answer);
            });
}

void FileToolsDialog::apply_headers() {
    if (!headers) return;
    // Takes the box as it stands, whether the text is the original first line, an AI suggestion or
    // the user's own edit.
    show(tools.apply_headers(headers->toPlainText().toStdString()));
}

void FileToolsDialog::on_tool_result(const std::string& parent_key, const core::CabinetToolResult& result,
                                     core::ToolResultReceiver receiver) {
    // Passes the result straight to the model; the window's widgets are not updated here.
    tools.apply_tool_result(parent_key, result, receiver);
}

}  // namespace ui
