/*
 * Lets the user describe a use case, get a workflow design from a model, edit or refine it, and
 * place it on the node canvas. The SwarmDesignSession in design makes the decisions: each button
 * passes it the current text of the boxes, and for a recommendation or a refinement it gives back
 * a status and, if a model has to be asked, a call for _call_llm. That method does the slow work
 * in a background task and posts the reply to the window. The recommendation box holds the working
 * design, so refining and applying both start from its text, hand edits included.
 */
#include "ui/swarm/ui_build_swarm.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "ui/canvas/node_canvas.h"
#include "ui/kit/buttons.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

namespace {

// The window's labels are plain text.
LabelLook text_look(bool bold, const char* colour) {
    return {.colour = colour, .bold = bold, .plain = true};
}

// A cancelled dialog gives nullopt, while OK on an empty field gives an empty string, so a caller
// can tell them apart.
std::optional<std::string> ask_with_input_dialog(QWidget* parent) {
    bool ok = false;
    const QString answer =
        QInputDialog::getText(parent, QString::fromLatin1(REFINE_DIALOG_TITLE),
                              QString::fromLatin1(REFINE_DIALOG_TEXT), QLineEdit::Normal, QString(), &ok);
    if (!ok) return std::nullopt;
    return answer.toStdString();
}

}  // namespace

BuildSwarmWindow::BuildSwarmWindow(QWidget* parent, core::AppCore& app_core, NodeGraphCanvas* canvas,
                                   ApplyCallback on_apply_callback, const std::string& design_doc_file)
    : OrvexWindow(parent, BUILD_SWARM_WIDTH, BUILD_SWARM_HEIGHT, QString::fromUtf8(BUILD_SWARM_TITLE)),
      ask_follow_up(ask_with_input_dialog),
      core(app_core),
      node_editor(canvas),
      on_apply(std::move(on_apply_callback)),
      design(core::load_design_doc(design_doc_file.empty() ? core::design_doc_path() : design_doc_file)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    auto* left = new QFrame(this);
    left->setObjectName(QStringLiteral("swarm_left"));
    left->setFixedWidth(BUILD_SWARM_LEFT_WIDTH);
    // QLabel and QScrollArea are QFrames too, so the selector names this one frame; a bare QFrame
    // rule would reach the children as well.
    left->setStyleSheet(
        background_style(QStringLiteral("QFrame#swarm_left"), QString::fromLatin1(colours::PANEL)));
    build_left_column(left);
    row->addWidget(left);
    auto* right = new QWidget(this);
    build_right_column(right);
    // Only the right side stretches: at a width of 1100 it gets 1100 - 20 for margins - 10 for
    // spacing - 280 = 790 pixels.
    row->addWidget(right, 1);

    // Both calls write to widgets that the two columns create, so they must come after them. The
    // second sets the warning for the preselected model, whose selection ran no handler.
    _populate_file_list();
    _on_model_change();
}

void BuildSwarmWindow::build_left_column(QWidget* column) {
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(10, 10, 10, 10);
    col->addWidget(make_label(column, QStringLiteral("\U0001F4C1 FILE CABINET"),
                              text_look(true, colours::WARNING_TEXT)));
    col->addWidget(make_label(column, QStringLiteral("Reference these files in your use case."),
                              text_look(false, colours::QUIET_TEXT)));
    auto* scroll = new QScrollArea(column);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    files = new QWidget(scroll);
    files->setObjectName(QStringLiteral("swarm_files"));
    files_layout = new QVBoxLayout(files);
    files_layout->setContentsMargins(0, 0, 0, 0);
    files_layout->addStretch(1);
    scroll->setWidget(files);
    scroll->viewport()->setAutoFillBackground(false);
    col->addWidget(scroll, 1);
    col->addWidget(make_label(column, QStringLiteral("\u2014 How to use data \u2014"),
                              text_look(true, colours::INFO_HEADING)));
    auto* tutorial = new QPlainTextEdit(QString::fromUtf8(BUILD_SWARM_TUTORIAL), column);
    tutorial->setObjectName(QStringLiteral("swarm_tutorial"));
    tutorial->setReadOnly(true);
    tutorial->setFixedHeight(180);
    col->addWidget(tutorial);
}

void BuildSwarmWindow::build_right_column(QWidget* column) {
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(make_label(column, QStringLiteral("Describe your use case"), text_look(true, nullptr)));
    // The example is real text, not a Qt placeholder, so it is what the session receives if the
    // user leaves the box alone.
    use_case = new QPlainTextEdit(QString::fromLatin1(core::DESIGN_USE_CASE_PLACEHOLDER), column);
    use_case->setFixedHeight(90);
    col->addWidget(use_case);

    auto* model_row = new QHBoxLayout();
    model_row->addWidget(make_label(column, QStringLiteral("Model:"), text_look(false, nullptr)));
    model_combo = new QComboBox(column);
    model_combo->setFixedWidth(200);
    for (const std::string& model : config::MODEL_OPTIONS.get()) model_combo->addItem(qs(model));
    if (model_combo->count() > 0) model_combo->setCurrentText(qs(config::default_model()));
    // Connected after the initial selection, since the handler writes to warning, which is still
    // null at this point.
    connect(model_combo, &QComboBox::currentIndexChanged, this, [this] { _on_model_change(); });
    model_row->addWidget(model_combo);
    warning = make_label(column, QString(), text_look(false, colours::WARNING_TEXT));
    warning->setWordWrap(true);
    warning->setMaximumWidth(320);
    model_row->addWidget(warning);
    model_row->addStretch(1);
    col->addLayout(model_row);

    auto* buttons = new QHBoxLayout();
    btn_recommend = make_button(
        column, QStringLiteral("Get recommendation"), QString::fromLatin1(colours::CONFIRM_BUTTON), true,
        [this] { get_recommendation(); }, accent_look(QString::fromLatin1(colours::CONFIRM_BUTTON_HOVER)));
    btn_refine = make_button(
        column, QStringLiteral("Refine (follow-up)"), QString::fromLatin1(colours::MUTED_BUTTON), true,
        [this] { refine(); }, accent_look(QString::fromLatin1(colours::TOOL_BUTTON)));
    buttons->addWidget(btn_recommend);
    buttons->addWidget(btn_refine);
    buttons->addStretch(1);
    col->addLayout(buttons);

    col->addWidget(make_label(column, QStringLiteral("Recommendation (edit JSON if needed, then Apply)"),
                              text_look(true, nullptr)));
    recommendation = new QPlainTextEdit(column);
    recommendation->setFont(code_font());
    col->addWidget(recommendation, 1);

    auto* foot = new QHBoxLayout();
    status = make_label(column, QString(), text_look(false, colours::QUIET_TEXT));
    status->setWordWrap(true);
    foot->addWidget(status, 1);
    btn_apply = make_button(
        column, QStringLiteral("Apply to graph"), QString::fromLatin1(colours::ACTIVE_BUTTON), true,
        [this] { apply_to_graph(); }, accent_look(QString::fromLatin1(colours::ACTIVE_BUTTON_HOVER)));
    foot->addWidget(btn_apply);
    col->addLayout(foot);
}

// Inserting at count() - 1 puts each label just before the layout's final stretch: the first goes
// to index 0, the second to index 1. Nothing is cleared first, so a second call would list the
// entries again.
void BuildSwarmWindow::_populate_file_list() {
    for (const std::string& text : core::design_file_labels(&core.cabinet())) {
        auto* label = make_label(files, qs(text), text_look(false, nullptr));
        label->setWordWrap(true);
        files_layout->insertWidget(files_layout->count() - 1, label);
    }
}

QString BuildSwarmWindow::current_model() const {
    return model_combo->currentText();
}

bool BuildSwarmWindow::_is_local_model() const {
    return orvex::is_local_model(current_model().toStdString());
}

void BuildSwarmWindow::_on_model_change() {
    warning->setText(_is_local_model() ? QString::fromLatin1(core::DESIGN_LOCAL_WARNING) : QString());
}

// repaint draws the line at once instead of waiting for the event loop, so the text is visible
// even if the caller goes on working.
void BuildSwarmWindow::_set_status(const QString& text) {
    status->setText(text);
    status->repaint();
}

// The cabinet is read anew on each press, not taken from the list on the left, which was filled
// when the window opened. A step without a call only changes the status line.
void BuildSwarmWindow::get_recommendation() {
    const core::SwarmDesignSession::Step step =
        design.get_recommendation(use_case->toPlainText().toStdString(), current_model().toStdString(),
                                  core::build_datasource_context(&core.cabinet()));
    _set_status(qs(step.status));
    if (step.call) _call_llm(*step.call);
}

// Works in two halves around the question: begin_refine can turn the request down before the user
// is asked anything, and finish_refine turns the answer into a call. A cancelled question is
// passed on as an empty follow-up, so the session decides about it too. If no call comes back, the
// status line stays as it was.
void BuildSwarmWindow::refine() {
    std::string why;
    if (!design.begin_refine(recommendation->toPlainText().toStdString(), &why)) {
        _set_status(qs(why));
        return;
    }
    const std::string context = core::build_datasource_context(&core.cabinet());
    const std::optional<std::string> follow_up = ask_follow_up ? ask_follow_up(this) : std::nullopt;
    const core::SwarmDesignSession::Step step =
        design.finish_refine(follow_up.value_or(std::string()), current_model().toStdString(), context);
    if (!step.call) return;
    _set_status(qs(step.status));
    _call_llm(*step.call);
}

// The task gets copies of the hub, the call and the handle, and touches the window only inside
// handle.post. A failed reply changes just the status, so the design in the box survives it.
void BuildSwarmWindow::_call_llm(const core::DesignCall& call) {
    UiHandle handle(this);
    core.tasks().start("Build Swarm design", [hub = core.hub(), call, handle, this](support::TaskContext&) {
        core::DesignReply reply;
        if (hub) {
            reply = core::call_design_model(*hub, call);
        } else {
            reply.status = core::DESIGN_STATUS_OFFLINE;
        }
        handle.post([this, reply] {
            if (reply.ok) recommendation->setPlainText(qs(reply.text));
            _set_status(qs(reply.status));
        });
    });
}

// on_apply runs only if the session reports that the design was placed; messages on the way reach
// the status line through the callback.
void BuildSwarmWindow::apply_to_graph() {
    if (!node_editor) return;
    const bool placed =
        design.apply(node_editor->graph(), recommendation->toPlainText().toStdString(), _is_local_model(),
                     [this](const std::string& text) { _set_status(qs(text)); });
    if (placed && on_apply) on_apply();
}

}  // namespace ui
