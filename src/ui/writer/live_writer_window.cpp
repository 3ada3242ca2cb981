/*
 * Builds the writing window for one cabinet entry and connects its parts. The constructor loads
 * the task map, text and settings, lays out toolbar, slots, text area and status line, then
 * installs the parts, where later ones take references to earlier ones. Buttons and keys look
 * their work up in one action map when pressed, so set_action can supply or replace it at a later
 * time. An event filter on the two side slots shows or hides each slot as its panes change. The
 * text counts as modified until saved, and closing then asks first.
 */
#include "ui/writer/live_writer_window.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "core/writer/live_writer.h"
#include "core/writer/writer_files.h"
#include "ui/kit/buttons.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/writer/live_writer_dialogs.h"
#include "ui/writer/writer_branch_runs.h"
#include "ui/writer/writer_entity_highlight.h"
#include "ui/writer/writer_find.h"
#include "ui/writer/writer_write_back.h"

#include <QAction>
#include <QChildEvent>
#include <QColor>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ui {

namespace writer = core::writer;

namespace {

// The labels hold emoji and arrows as UTF-8, which fromLatin1 would turn into several wrong
// characters each.
QString labelled(const char* text) {
    return QString::fromUtf8(text);
}

// The key in the toolbar: cut with "…" where the row has no room for all of it.
class ElidedLabel : public QLabel {
  public:
    // The whole text is kept apart from the label's own, which resizeEvent overwrites with the cut
    // one.
    ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent), full(text) {}

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Cutting starts from the full text each time, so a label that was narrowed gets its
        // characters back when it widens. Cutting text() instead would lose them for good.
        setText(fontMetrics().elidedText(full, Qt::ElideRight, width()));
    }

  private:
    QString full;
};

}  // namespace

// The base class is initialised before the members, so the title still reads file_key before key
// moves it away. Inside the body, core is the member reference.
LiveWriterWindow::LiveWriterWindow(QWidget* parent, core::AppCore& app_core, std::string file_key,
                                   std::optional<std::string> initial_content)
    : OrvexWindow(parent, LIVE_WRITER_WIDTH, LIVE_WRITER_HEIGHT,
                  qs(std::string(writer::WINDOW_TITLE_PREFIX) + file_key)),
      core(app_core),
      key(std::move(file_key)) {
    bool damaged = false;
    _templates =
        writer::load_templates(writer::writer_file_path(writer::LIVE_WRITER_TEMPLATES_FILE), &damaged);
    // Kept for the life of the window, because save_templates hands it on with each save.
    templates_damaged = damaged;
    // Text handed in wins even when it is an empty string, since the test is whether the optional
    // holds a value. The cabinet is asked only without one, and a missing entry opens as empty
    // text.
    _source_content = initial_content ? std::move(*initial_content) : core.cabinet().get(key).value_or("");
    _original_body = writer::opening_body(_source_content);
    // Loaded before the first reader of the settings: the structure mode, comments_slot() and
    // _apply_appearance() all work from this object.
    _lw_settings.load();

    column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 6);
    column->setSpacing(4);
    _build_toolbar(column);

    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    auto slot = [this] {
        auto* host = new QWidget(this);
        host->setFixedWidth(LIVE_WRITER_SLOT_WIDTH);
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        // The filter goes on after the host's own layout is made, so what it reports from here on
        // is what others put into the slot.
        host->installEventFilter(this);  // shown only while a pane in it is
        return host;
    };
    left = slot();
    left->setObjectName(QStringLiteral("left_slot"));
    right = slot();
    right->setObjectName(QStringLiteral("right_slot"));
    _editor = new WriterEditor(this);
    txt = _editor->area();
    // The slot is passed as a function, so it is worked out at each call and follows a later swap
    // of the panes. The status hook may be handed over here although status_lbl is still null,
    // because the label is looked up when a message arrives.
    _structure = new WriterStructureMode(
        *_editor, _original_body, _lw_settings, [this] { return comments_slot(); }, status_hook(), this);
    _structure->read(_source_content);
    row->addWidget(left);
    row->addWidget(txt, 1);
    row->addWidget(right);
    column->addLayout(row, 1);
    bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("bottom_slot"));
    auto* bottom_layout = new QVBoxLayout(bottom);
    bottom_layout->setContentsMargins(0, 0, 0, 0);
    // An explicit hide: without it the empty host would appear together with the window.
    bottom->hide();
    column->addWidget(bottom);

    _apply_appearance();
    _editor->open(_original_body);
    _editor->on_zoom = [this](int delta) { _on_ctrl_wheel(delta); };
    _editor->on_context_menu = [this](const QPoint& global_pos) { _show_context_menu(global_pos); };

    // Bound on the window so that they act once per press wherever the focus is.
    auto bind = [this](const char* keys, std::function<void()> work) {
        // The keys can be bound before the parts exist, since _run_action looks up the work at the
        // press and does nothing while there is none.
        auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, std::move(work));
    };
    bind("Ctrl+Shift+E", [this] { _run_action(Action::EditsPane); });
    bind("Ctrl+Shift+C", [this] { _run_action(Action::Comments); });
    bind("Ctrl+Shift+R", [this] { _run_action(Action::Research); });

    // Has to exist before the install steps, as _set_status uses the label without a null check
    // and the parts get a hook to it.
    status_lbl = plain_text(new QLabel(labelled(writer::STATUS_HINT), this));
    status_lbl->setObjectName(QStringLiteral("live_writer_status"));
    status_lbl->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    status_lbl->setWordWrap(true);
    column->addWidget(status_lbl);

    // The order matters. _install_aids makes the undo that _install_runs dereferences, and
    // _install_runs makes the task runs that _install_write_back dereferences. _records must also
    // be set before _install_runs. Moving a step up would dereference a null pointer.
    _install_panes();
    _install_aids();
    _install_runs();
    _install_write_back();
    // A slot that received no pane sends no child event, so the first fit is made by hand; it
    // hides an empty slot before the window is shown.
    _fit_slot(left);
    _fit_slot(right);
    _editor->set_loading(false);
}

// The members go first and the child widgets after them, in the base class's destructor. A part's
// own destructor must therefore not use the settings, the task map or anything else it was lent
// from this class.
LiveWriterWindow::~LiveWriterWindow() = default;

std::function<void(const std::string&)> LiveWriterWindow::status_hook() {
    return [this](const std::string& message) { _set_status(message); };
}

// Each call makes a new set of hooks, all capturing the window by pointer, so whoever holds them
// must not call them after the window is gone.
WriterPartHooks LiveWriterWindow::part_hooks() {
    WriterPartHooks hooks;
    hooks.owner = this;
    hooks.set_status = status_hook();
    // Parts report their dialogs here so that last_dialog covers them too. It is a QPointer and
    // turns null when the dialog is destroyed.
    hooks.dialog_opened = [this](QWidget* dialog) { last_dialog = dialog; };
    hooks.file_comment = [this](const std::string& action, const std::string& snippet,
                                const writer::WriterPosition& start_index,
                                const writer::WriterPosition& end_index, const std::string& text) {
        _add_critique_feedback(action, snippet, start_index, end_index, text);
    };
    hooks.file_research = [this](const std::string& action, const std::string& snippet,
                                 const writer::WriterPosition& start_index,
                                 const writer::WriterPosition& end_index, const std::string& text,
                                 bool web_search) {
        _add_research_result(action, snippet, start_index, end_index, text, web_search);
    };
    return hooks;
}

void LiveWriterWindow::_install_aids() {
    _undo = new WriterUndo(*_editor, this);
    // _edits is still null at this point and is made in _install_runs. The lambda reads it at the
    // call, so it must not be called before that step.
    _undo->held = [this] { return _edits->preview_shown(); };
    // An undone or redone text shows its structure and its edits' cards as a reopening would.
    _undo->restored = [this] {
        _structure->show_hints();
        if (_edits) _edits->refresh();
    };
    // Keys in the editor and the toolbar buttons lead to the same undo object, so both walk one
    // history.
    _editor->on_undo = [this] { _undo->undo(); };
    _editor->on_redo = [this] { _undo->redo(); };
    _editor->before_key_press = [this](QKeyEvent* event) { _undo->on_key_press(event); };
    set_action(Action::Undo, [this] { _undo->undo(); });
    set_action(Action::Redo, [this] { _undo->redo(); });
    _entities = new WriterEntityHighlight(
        *_editor, this, status_hook(), [this](QWidget* picker) { last_dialog = picker; }, this);
    set_action(Action::HighlightEntities, [this] { _entities->highlight_entities(); });
    assign_structure_level = [this](int level) { _structure->assign_level(level); };
    _find = new WriterFind(*_editor, this, column, status_hook(), this);

    _editor->apply_markdown();
    _structure->start();
}

void LiveWriterWindow::_install_write_back() {
    _write_back = new WriterWriteBack(*_editor, *_structure, core, key, _source_content, _original_body, this,
                                      status_hook(), this);
    // Takes the task runs by reference, which is why this step follows _install_runs.
    _branch_runs = new WriterBranchRuns(*_editor, *_runs, core, part_hooks(), this);
    set_action(Action::Overwrite, [this] { _write_back->overwrite_with_backup(); });
    run_canvas_node = [this] { _branch_runs->run_canvas_node(); };
}

void LiveWriterWindow::_install_runs() {
    // Made before the task runs, which take the Edits pane by reference.
    _edits = new WriterEdits(*_editor, *_undo, *_structure, *_records, _lw_settings, core, this, bottom,
                             status_hook(), this);
    _runs = new WriterTaskRuns(
        *_editor, *_undo, *_structure, *_edits, *_records, _templates, [this] { return save_templates(); },
        model_var, core, part_hooks(), this);
    // Lets a run ask whether the window is on its way out, at the moment it needs to know.
    _runs->closing = [this] { return closing(); };
    run_task = [this](const std::string& name) { _runs->run_task(name); };
    set_action(Action::EditsPane, [this] { _edits->toggle(); });
}

bool LiveWriterWindow::save_templates() {
    return writer::save_templates(writer::writer_file_path(writer::LIVE_WRITER_TEMPLATES_FILE), _templates,
                                  templates_damaged);
}

// ---- toolbar ------------------------------------------------------------------------

void LiveWriterWindow::_build_toolbar(QVBoxLayout* column) {
    QFont tool_font = font();
    // Set as a fractional size so that nothing is rounded: a 10 point window font gives 8.5 points
    // here.
    tool_font.setPointSizeF(tool_font.pointSizeF() * 0.85);
    auto button = [this, tool_font](const char* label, bool available, std::function<void()> work,
                                    const char* colour = colours::NEUTRAL_BUTTON) {
        QPushButton* b =
            make_button(this, labelled(label), QString::fromLatin1(colour), available, std::move(work));
        b->setFont(tool_font);
        b->setFixedHeight(26);
        return b;
    };
    // Makes a button whose click goes through the action map. The click is bound to the action's
    // name, not to its work, so set_action never has to reconnect it.
    auto seam = [this, &button](const char* label, Action action,
                                const char* colour = colours::NEUTRAL_BUTTON) {
        // Connected now, enabled once set_action gives it its work.
        QPushButton* b = button(
            label, true, [this, action] { _run_action(action); }, colour);
        b->setEnabled(false);
        bind_tooltip(b, QString::fromLatin1(NOT_AVAILABLE_HELP));
        // Lets set_action find the button again. The pointer is not owned: the window is the
        // button's parent.
        action_buttons[action] = b;
        return b;
    };

    auto* first = new QHBoxLayout();
    first->setSpacing(3);
    auto* heading = plain_text(new ElidedLabel(qs("\U0001F4C4 " + key), this));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setMinimumWidth(60);
    // The layout disregards the text's own width, so a long key cannot widen the window, and the
    // text changed in resizeEvent cannot set off another round of layout. The heading takes the
    // room left over, down to 60 pixels.
    heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    heading->setToolTip(plain_tooltip(qs(key)));
    first->addWidget(heading, 1);
    model_var = new QComboBox(this);
    model_var->setEditable(true);
    model_var->setFixedWidth(LIVE_WRITER_MODEL_WIDTH);
    const std::vector<std::string> models = config::MODEL_OPTIONS.get();
    for (const std::string& model : models) model_var->addItem(qs(model));
    // findText gives -1 for a default that is not in the list, and max turns that into 0, the
    // first model. A default found at 2 stays 2. An empty list selects nothing.
    model_var->setCurrentIndex(
        models.empty() ? -1 : std::max(0, model_var->findText(qs(config::default_model(models)))));
    if (model_var->count() == 0) model_var->setEditText(QString());
    first->addWidget(model_var);
    // The label is provisional: _apply_appearance sets the one that fits the saved setting once
    // the toolbar is built.
    btn_wrap = button(writer::WRAP_ON_LABEL, true, [this] { _toggle_wrap(); });
    btn_wrap->setObjectName(QStringLiteral("wrap_button"));
    first->addWidget(btn_wrap);
    first->addWidget(seam("\U0001F50D Highlight entities\u2026", Action::HighlightEntities));
    first->addWidget(button("\U0001F3A8 Appearance\u2026", true, [this] { _open_appearance_dialog(); }));
    first->addWidget(seam("\u21AA Redo", Action::Redo));
    first->addWidget(seam("\u21A9 Undo", Action::Undo));
    first->addWidget(seam("\u2699\uFE0F Overwrite (backup)", Action::Overwrite, OVERWRITE_COLOUR));
    first->addWidget(seam("\U0001F4BE Export copy\u2026", Action::ExportCopy));
    column->addLayout(first);

    auto* second = new QHBoxLayout();
    second->setSpacing(3);
    second->addStretch(1);
    second->addWidget(seam("\U0001F52C Research", Action::Research));
    second->addWidget(seam("\U0001F4AC Comments", Action::Comments));
    second->addWidget(seam("\u270F\uFE0F Edits pane", Action::EditsPane));
    second->addWidget(seam("\U0001F4E4 Export history\u2026", Action::ExportHistory));
    second->addWidget(seam("\U0001F4DC Edit history", Action::EditHistory));
    second->addWidget(seam("\U0001F4CB Mass Editor", Action::MassEditor));
    second->addWidget(seam("\U0001F504 Swap panes", Action::SwapPanes));
    column->addLayout(second);
}

void LiveWriterWindow::set_action(Action action, std::function<void()> work) {
    // Read before the move, because a moved-from std::function may be empty or not.
    const bool available = static_cast<bool>(work);
    actions[action] = std::move(work);
    if (QPushButton* b = action_button(action)) {
        b->setEnabled(available);
        // The old help goes in either case, so setting an action without work twice does not leave
        // two on one button. Deleting the null of a button that has none does nothing.
        delete b->findChild<HoverHelp*>(QString(), Qt::FindDirectChildrenOnly);
        if (!available) bind_tooltip(b, QString::fromLatin1(NOT_AVAILABLE_HELP));
    }
}

QPushButton* LiveWriterWindow::action_button(Action action) const {
    // Null for an action without a button; set_action still stores its work, which a key can then
    // reach.
    auto it = action_buttons.find(action);
    return it == action_buttons.end() ? nullptr : it->second;
}

void LiveWriterWindow::_run_action(Action action) {
    auto it = actions.find(action);
    // The stored function is called in place, so an action must not replace its own work through
    // set_action while it runs: that would destroy the function being executed.
    if (it != actions.end() && it->second) it->second();
}

QWidget* LiveWriterWindow::comments_slot() const {
    // Tests the same setting as research_slot() with the sides exchanged, so the two panes can't
    // be given one slot. Change both together.
    return _lw_settings.flag("panes_swapped") ? right : left;
}

QWidget* LiveWriterWindow::research_slot() const {
    return _lw_settings.flag("panes_swapped") ? left : right;
}

// ---- appearance, wrap, zoom --------------------------------------------------------------

void LiveWriterWindow::_apply_appearance() {
    txt->setFont(fixed_font(qs(_lw_settings.font_family()), _lw_settings.font_size()));
    // The palette carries the colours: a style sheet would also restyle the scroll bars.
    QPalette palette = txt->palette();
    palette.setColor(QPalette::Base, QColor(qs(_lw_settings.bg_color())));
    palette.setColor(QPalette::Text, QColor(qs(_lw_settings.text_color())));
    txt->setPalette(palette);
    // Both colours go in with one arg() call, so a percent sign in the first is not taken as the
    // place for the second.
    txt->setStyleSheet(QStringLiteral("QPlainTextEdit#live_writer_text { background-color: %1; color: %2; }")
                           .arg(qs(_lw_settings.bg_color()), qs(_lw_settings.text_color())));
    _editor->set_cursor_colour(QColor(qs(_lw_settings.cursor_color())));
    txt->viewport()->update();
    txt->setLineWrapMode(_lw_settings.word_wrap() ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    // Breaks lines between words, so a single word wider than the view is not split. It has no
    // effect while wrapping is off.
    txt->setWordWrapMode(QTextOption::WordWrap);
    _update_wrap_button_label();
}

void LiveWriterWindow::_update_wrap_button_label() {
    if (btn_wrap)
        btn_wrap->setText(
            labelled(_lw_settings.word_wrap() ? writer::WRAP_ON_LABEL : writer::WRAP_OFF_LABEL));
}

void LiveWriterWindow::_toggle_wrap() {
    // The setting changes first and the view and label are then read from it, so the three agree.
    _lw_settings.toggle_wrap();
    txt->setLineWrapMode(_lw_settings.word_wrap() ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    _update_wrap_button_label();
}

void LiveWriterWindow::_on_ctrl_wheel(int delta) {
    const int size = _lw_settings.zoom(delta);
    // Starts from the font in use, so its other traits stay as _apply_appearance set them, and
    // changes just family and size.
    QFont text_font = txt->font();
    text_font.setFamily(qs(_lw_settings.font_family()));
    text_font.setPointSize(size);
    txt->setFont(text_font);
}

void LiveWriterWindow::_open_appearance_dialog() {
    auto* dialog = new AppearanceDialog(this, _lw_settings, [this] {
        _apply_appearance();
        _set_status(writer::APPEARANCE_SAVED_TEXT);
    });
    dialog->on_error = [this](const std::string& reason) {
        _set_status(std::string(writer::APPEARANCE_ERROR_PREFIX) + reason);
    };
    last_dialog = dialog;
}

void LiveWriterWindow::_show_edit_agents_dialog() {
    // The menu entry stays enabled without any tasks, so the empty case is answered here with a
    // message instead of an empty dialog.
    if (_templates.empty()) {
        _set_status(writer::NO_AGENTS_TEXT);
        return;
    }
    last_dialog = new EditAgentsDialog(
        this, _templates, [this] { return save_templates(); }, status_hook());
}

// ---- the text area ------------------------------------------------------------------------

void LiveWriterWindow::_set_status(const std::string& message) {
    status_lbl->setText(qs(message));
    // setText alone would wait for the event loop. Painting now shows the message even when the
    // caller goes on to keep the window thread busy.
    status_lbl->repaint();
}

namespace {

// A pane of a slot that is not hidden by the program: shown, or made and not
// yet hidden (it shows with the slot).
bool pane_on_show(const QObject* child) {
    // isVisible() would not do here, as it is false for every pane of a hidden slot, which could
    // then never open. A pane made under a visible parent is hidden without the explicit mark and
    // counts; after hide() it has both and does not count. A window parented to the slot takes no
    // room in it and is left out.
    if (!child->isWidgetType()) return false;
    const auto* pane = static_cast<const QWidget*>(child);
    if (pane->isWindow()) return false;
    return !(pane->isHidden() && pane->testAttribute(Qt::WA_WState_ExplicitShowHide));
}

}  // namespace

void LiveWriterWindow::_fit_slot(QWidget* slot) {
    if (!slot) return;
    const QObjectList& children = slot->children();
    const bool wanted = std::any_of(children.begin(), children.end(), pane_on_show);
    // Acts on a change alone. With a pane wanted and the slot hidden, the test compares true with
    // false and goes on to show it; with both already in step it returns.
    if (slot->isHidden() == !wanted) return;
    slot->setVisible(wanted);
}

bool LiveWriterWindow::eventFilter(QObject* watched, QEvent* event) {
    // The slots: a pane put in, taken out, shown or hidden.
    if (watched == left || watched == right) {
        auto* slot = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::ChildAdded) {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            // The pane is watched as well, so its own showing and hiding reaches the second half
            // of this filter.
            if (child->isWidgetType()) child->installEventFilter(this);
            // Not while the pane is being made: a slot shown now would show
            // it half built, and the widgets it adds after would stay hidden.
            QPointer<QWidget> held(slot);
            // The slot may be destroyed before the timer fires; held is null then and _fit_slot
            // returns at once. With the window as context, the call is dropped if the window goes
            // first.
            QTimer::singleShot(0, this, [this, held] { _fit_slot(held); });
        } else if (event->type() == QEvent::ChildRemoved) {
            // The child has already left the slot's list, so fitting at once gives the right
            // answer. It is not touched here, since it may be half destroyed.
            _fit_slot(slot);
        }
        return false;
    }
    // These two events tell of a pane's own change of state, even inside a hidden slot, whereas
    // plain Show and Hide also come when a slot or the window changes. A pane moved elsewhere
    // keeps the filter but fails the parent test. The null test matters because left and right are
    // null early in the constructor.
    if ((event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) &&
        watched->parent() && (watched->parent() == left || watched->parent() == right)) {
        _fit_slot(static_cast<QWidget*>(watched->parent()));
        return false;
    }
    return OrvexWindow::eventFilter(watched, event);
}

// ---- context menu --------------------------------------------------------------------------

QMenu* LiveWriterWindow::build_context_menu() {
    auto* menu = new QMenu(this);
    menu->setStyleSheet(menu_style());
    // An entry whose hook is not set is listed disabled.
    for (const auto& [name, tpl] : _templates.items()) {
        QAction* task = menu->addAction(qs(name));
        task->setEnabled(static_cast<bool>(run_task));
        // The name is copied into the lambda, since the loop variable is gone by the time an entry
        // is chosen. The hook is tested again because it may have been cleared while the menu was
        // open.
        connect(task, &QAction::triggered, this, [this, name = name] {
            if (run_task) run_task(name);
        });
    }
    menu->addSeparator();
    QAction* canvas = menu->addAction(QStringLiteral("Use canvas node (template)\u2026"));
    canvas->setEnabled(static_cast<bool>(run_canvas_node));
    connect(canvas, &QAction::triggered, this, [this] {
        if (run_canvas_node) run_canvas_node();
    });
    menu->addSeparator();
    // The levels are listed in structure mode alone. They run from 0 for a title to 5, and -1
    // turns a paragraph back to normal text.
    if (_structure->on()) {
        QMenu* levels = menu->addMenu(QStringLiteral("Assign Structure Level"));
        const std::pair<const char*, int> entries[] = {
            {"Title / Subtitle", 0}, {"Header 1", 1}, {"Header 2", 2},    {"Header 3", 3},
            {"Header 4", 4},         {"Header 5", 5}, {"Normal Text", -1}};
        for (const auto& [label, level] : entries) {
            QAction* entry = levels->addAction(labelled(label));
            entry->setEnabled(static_cast<bool>(assign_structure_level));
            connect(entry, &QAction::triggered, this, [this, level = level] {
                if (assign_structure_level) assign_structure_level(level);
            });
        }
        levels->setEnabled(static_cast<bool>(assign_structure_level));
        menu->addSeparator();
    }
    QAction* agents = menu->addAction(QStringLiteral("Edit agents (system prompts)\u2026"));
    connect(agents, &QAction::triggered, this, [this] { _show_edit_agents_dialog(); });
    return menu;
}

void LiveWriterWindow::_show_context_menu(const QPoint& global_pos) {
    QMenu* menu = build_context_menu();
    // popup() returns while the menu is still open, so it can't be deleted here. Without this flag
    // each right click would leave a menu behind until the window closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global_pos);
}

// ---- closing -----------------------------------------------------------------------------------

bool LiveWriterWindow::confirm_discard() {
    if (!modified()) return true;
    auto prompter = prompter_for(core.prompter(), this);
    // With nobody to ask, the window may close and the unsaved changes are dropped.
    if (!prompter) return true;
    return prompter->ask_with_opt_out(writer::unsaved_question({key})).confirmed;
}

void LiveWriterWindow::on_close_request() {
    // A second request during the closing animation neither asks again nor starts another one.
    if (closing()) return;
    if (!confirm_discard()) return;
    close_animate();
}

}  // namespace ui
