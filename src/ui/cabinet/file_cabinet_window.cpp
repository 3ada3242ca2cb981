/*
 * Draws a cabinet of entries as a scrolling list of cards and turns clicks, drags, drops and
 * button presses into calls on a CabinetModel or on callbacks given by the owner. The model holds
 * the entries and the selection; the window asks it for a flat tree, and CardList works out a
 * position for each row but keeps widgets just for the rows in view. Changes come back through the
 * cabinet's changed signal, which queues a redraw. A redraw destroys the card widgets, so code
 * running inside a card's own handler has to defer it with schedule_refresh instead of calling
 * refresh.
 */
#include "ui/cabinet/file_cabinet_window.h"

#include "core/settings/config.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/spell_check_learner.h"
#include "ui/kit/buttons.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/ui_thread.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace ui {

namespace {

constexpr int CARD_GAP = 6;
constexpr int CARD_MARGIN = 4;
constexpr int INDENT = 20;
// Card heights are fixed by kind, so the position of a row can be computed without building its
// widget. A change to what make_card puts in a card has to fit these numbers.
constexpr int FOLDER_CARD_HEIGHT = 62;
constexpr int DATA_CARD_HEIGHT = 92;
// In pixels, on either axis, and the distance must be exceeded: a move of (5, 5) is still a click,
// (6, 0) is a drag.
constexpr int DRAG_THRESHOLD = 5;

const char* const SPELLCHECK_HINT =
    "Spellcheck Algorithm:\n"
    "Scans the text of selected files to extract unique words.\n"
    "It automatically adds words to your custom dictionary if they appear:\n"
    "- At least 2 times for capitalized words (names, acronyms)\n"
    "- At least 3 times for lowercase words\n"
    "\n"
    "Right-click this button to adjust these threshold values.";

// Selection wins over the folder colours. The rule is bound to the object name "card" because
// QLabel is a QFrame too: a bare QFrame selector would draw the border round the labels inside the
// card as well.
QString card_style(bool selected, bool folder) {
    const char* fill = selected ? colours::CARD_SELECTED_FILL
                       : folder ? colours::FOLDER_FILL
                                : colours::CARD_FILL;
    const char* border = selected ? colours::CARD_SELECTED_BORDER
                         : folder ? colours::FOLDER_BORDER
                                  : colours::CARD_BORDER;
    return QStringLiteral("QFrame#card { background-color: %1; border: 1px solid %2; border-radius: 6px; }")
        .arg(QLatin1String(fill), QLatin1String(border));
}

// The text a dictionary learns from: the first Body element's inside, else
// the whole entry without its tags.
std::string spellcheck_text(const std::string& content) {
    const size_t open = content.find("<Body>");
    if (open != std::string::npos) {
        // 6 is the length of "<Body>". In "<Body>ab</Body>" the start is 6 and the close 8, so two
        // characters are taken. Without a closing tag the text runs to the end of the entry.
        const size_t start = open + 6;
        const size_t close = content.find("</Body>", start);
        return content.substr(start, close == std::string::npos ? std::string::npos : close - start);
    }
    // Copies the stretches between tags: for "a<b>c" the first pass appends "a" and moves on to
    // position 4, the second finds no further '<' and appends "c", which gives "ac".
    std::string out;
    out.reserve(content.size());
    size_t at = 0;
    while (at < content.size()) {
        const size_t lt = content.find('<', at);
        if (lt == std::string::npos) {
            out.append(content, at, std::string::npos);
            break;
        }
        const size_t gt = content.find('>', lt + 1);
        // A '<' that is not closed is not a tag, so the rest is kept as it stands: "x < y" comes
        // out unchanged.
        if (gt == std::string::npos) {
            out.append(content, at, std::string::npos);
            break;
        }
        out.append(content, at, lt - at);
        at = gt + 1;
    }
    return out;
}

}  // namespace

// ---- card frame ------------------------------------------------------------------------

CardFrame::CardFrame(FileCabinetWindow& owner, std::string key, QWidget* parent)
    : QFrame(parent), window(owner), card_key(std::move(key)) {
    // The selector in card_style matches this name; without it the card gets neither fill nor
    // border.
    setObjectName(QStringLiteral("card"));
    setProperty(CARD_KEY_PROPERTY, qs(card_key));
}

// The press is accepted, so Qt sends the following moves and the release to this same card, even
// when the pointer is over another one by then. That is why positions go to the window in global
// coordinates, and why the window looks up the drop target itself.
void CardFrame::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
    window.on_file_click(card_key, event->globalPosition().toPoint());
    event->accept();
}

void CardFrame::mouseMoveEvent(QMouseEvent* event) {
    // A move event carries no single button of its own, so the held ones are tested with
    // buttons(), where press and release use button().
    if (!(event->buttons() & Qt::LeftButton)) return QFrame::mouseMoveEvent(event);
    window.on_drag_motion(event->globalPosition().toPoint());
    event->accept();
}

void CardFrame::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QFrame::mouseReleaseEvent(event);
    // The window may redraw and so destroy this card.
    FileCabinetWindow& owner = window;
    // A copy, because on_drag_release takes the key by reference and a reference to card_key would
    // die with the card. Nothing of this object may be touched after the call.
    const std::string key = card_key;
    owner.on_drag_release(key, event->globalPosition().toPoint(), event->modifiers());
}

// ---- card list -------------------------------------------------------------------------

CardList::CardList(FileCabinetWindow& owner, QWidget* parent) : QAbstractScrollArea(parent), window(owner) {
    setObjectName(QStringLiteral("card_list"));
    setFrameShape(QFrame::NoFrame);
    // card_rect fits the cards to the viewport's width, so there is nothing to scroll sideways to.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setSingleStep(24);
    // A child of the viewport like the cards themselves, placed near where the first card would
    // start; set_cards shows it when the list is empty.
    empty_label = new QLabel(QStringLiteral("Empty"), viewport());
    empty_label->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    empty_label->move(CARD_MARGIN + 6, CARD_MARGIN + 6);
    empty_label->hide();
}

// Both the running positions in set_cards and the rectangles in card_rect rest on this, so the two
// agree about where a card ends.
int CardList::card_height(const core::CabinetCard& card) {
    return card.folder ? FOLDER_CARD_HEIGHT : DATA_CARD_HEIGHT;
}

// Replaces the whole list. Frames are deleted even when their key comes back, since the title,
// buttons or stats of that entry may differ now; lay_out then builds those in view afresh. The
// scroll position is kept as far as the new length allows.
void CardList::set_cards(std::vector<core::CabinetCard> cards) {
    for (auto& [_, widget] : live) delete widget;
    live.clear();
    all = std::move(cards);
    tops.clear();
    tops.reserve(all.size());
    // Positions are in content coordinates, independent of scrolling. A folder followed by two
    // data cards gets tops 4, 72 and 170 (4 + 62 + 6, then 72 + 92 + 6), and a content height of
    // 268. The tops rise strictly, which the binary searches in lay_out and key_at need.
    int y = CARD_MARGIN;
    for (const auto& card : all) {
        tops.push_back(y);
        y += card_height(card) + CARD_GAP;
    }
    content_height = y;
    empty_label->setVisible(all.empty());
    lay_out();
}

// The rectangle in content coordinates. At depth 2 in a viewport 300 wide, x is 4 + 2 * 20 = 44
// and the width 300 - 44 - 4 = 252. Deep nesting stops narrowing the card at 60 pixels; from there
// it may run past the right edge.
QRect CardList::card_rect(size_t row) const {
    const int x = CARD_MARGIN + all[row].depth * INDENT;
    const int width = std::max(60, viewport()->width() - x - CARD_MARGIN);
    return QRect(x, tops[row], width, card_height(all[row]));
}

// Brings the widgets in line with the scroll position: frames still in view are moved, missing
// ones are built, the others are deleted. It may be called at any time after set_cards has filled
// the rows and tops, and repeating it without a change creates nothing new.
void CardList::lay_out() {
    QScrollBar* bar = verticalScrollBar();
    const int view_height = viewport()->height();
    // The range is set before the value is read, because a shorter list can make the bar clamp its
    // value. That clamping may itself reach lay_out through scrollContentsBy, and this call then
    // carries on with the new value.
    bar->setRange(0, std::max(0, content_height - view_height));
    bar->setPageStep(view_height);
    const int offset = bar->value();

    // The rows that reach into the view.
    size_t first = static_cast<size_t>(std::upper_bound(tops.begin(), tops.end(), offset) - tops.begin());
    // upper_bound finds the first row that starts below the offset, so the one before it may still
    // reach into view. With tops 4, 72, 170 and offset 100 it gives row 2, and the step back gives
    // row 1, which covers 72 to 163. At offset 0 it gives row 0 and there is nothing to step back
    // to.
    if (first > 0) --first;
    std::map<std::string, CardFrame*> kept;
    for (size_t row = first; row < all.size() && tops[row] < offset + view_height; ++row) {
        const QRect rect = card_rect(row);
        // The offset can fall in the gap after a card: at 165 the row found ends at 163 and is
        // left out.
        if (rect.bottom() < offset) continue;
        const std::string& key = all[row].key;
        CardFrame* frame = nullptr;
        if (auto it = live.find(key); it != live.end()) {
            frame = it->second;
            // Taking the frame out of the map marks it as still in use; whatever is left in the
            // map after the loop has gone out of view.
            live.erase(it);
        } else {
            frame = make_card(all[row]);
        }
        // From content to viewport coordinates: a card at top 170 with offset 100 sits 70 pixels
        // below the viewport's upper edge.
        frame->setGeometry(rect.translated(0, -offset));
        frame->show();
        kept.emplace(key, frame);
    }
    for (auto& [_, widget] : live) delete widget;
    live = std::move(kept);
}

// The distances are ignored, since lay_out places the frames from the bar's current value and not
// by shifting them.
void CardList::scrollContentsBy(int, int) {
    lay_out();
}

// A new size changes the card widths as well as the number of rows in view.
void CardList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    lay_out();
}

// Takes a point in viewport coordinates and finds the card under it by position, so it needs no
// widget. The gaps between cards, the margins and the indentation left of a nested card give no
// key.
std::optional<std::string> CardList::key_at(const QPoint& point) const {
    const int y = point.y() + verticalScrollBar()->value();
    auto it = std::upper_bound(tops.begin(), tops.end(), y);
    if (it == tops.begin()) return std::nullopt;
    const size_t row = static_cast<size_t>(it - tops.begin()) - 1;
    const QRect rect = card_rect(row);
    if (!rect.contains(point.x(), y)) return std::nullopt;
    return all[row].key;
}

// Scrolls only if the card is not wholly in view, then hands back its frame. The result is null
// for a key that is not in the list. The frame stays owned by the list and is gone once it is
// scrolled out or the cards are set again, so callers should not keep it.
CardFrame* CardList::show_card(const std::string& key) {
    auto found = std::find_if(all.begin(), all.end(), [&](const auto& card) { return card.key == key; });
    if (found == all.end()) return nullptr;
    const size_t row = static_cast<size_t>(found - all.begin());
    const int offset = verticalScrollBar()->value();
    const QRect rect = card_rect(row);
    if (rect.top() < offset || rect.bottom() > offset + viewport()->height()) {
        verticalScrollBar()->setValue(rect.top() - CARD_MARGIN);
    }
    // A changed scroll value has already laid out the cards through scrollContentsBy; this call
    // covers the case where the bar did not move.
    lay_out();
    auto it = live.find(key);
    return it == live.end() ? nullptr : it->second;
}

// Restyles the frames that exist. Rows out of view need nothing, because make_card asks the model
// for the selection when it builds them.
void CardList::recolour() {
    for (const auto& card : all) {
        auto it = live.find(card.key);
        if (it == live.end()) continue;
        it->second->setStyleSheet(card_style(window.model().is_selected(card.key), card.folder));
    }
}

// Builds the frame for one row: a header, a row of buttons unless it is a folder, and the stats
// line. The frame is a child of the viewport, but lay_out and set_cards decide when it is deleted.
// Handlers capture the key by value, because the card passed in belongs to a list that set_cards
// replaces.
CardFrame* CardList::make_card(const core::CabinetCard& card) {
    auto* frame = new CardFrame(window, card.key, viewport());
    frame->setStyleSheet(card_style(window.model().is_selected(card.key), card.folder));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(8, 5, 8, 5);
    column->setSpacing(3);

    auto* header = new QHBoxLayout();
    header->setSpacing(4);
    if (card.has_children) {
        const std::string key = card.key;
        auto* expand =
            new QPushButton(card.expanded ? QStringLiteral("\u25BC") : QStringLiteral("\u25B6"), frame);
        expand->setObjectName(QStringLiteral("expand"));
        expand->setFixedSize(22, 22);
        expand->setStyleSheet(main_window_button_style(QString::fromLatin1(colours::TOOL_BUTTON)));
        QObject::connect(expand, &QPushButton::clicked, &window, [this, key] {
            window.model().toggle_expanded(key);
            // The redraw has to wait: doing it here would delete this button while its clicked
            // signal is still being delivered.
            window.schedule_refresh();
        });
        header->addWidget(expand);
    }
    auto* title = plain_text(new QLabel(qs(card.icon + " " + card.title), frame));
    title->setObjectName(QStringLiteral("card_title"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    header->addWidget(title, 1);
    column->addLayout(header);

    if (!card.folder) {
        const std::string key = card.key;
        const auto& meta = card.facts.meta;
        auto* row = new QHBoxLayout();
        row->setSpacing(3);
        auto add = [&](const QString& label, bool available, std::function<void()> action) {
            auto* button = make_button(frame, label, QString::fromLatin1(colours::TOOL_BUTTON), available,
                                       std::move(action));
            button->setFixedHeight(24);
            // Colour emoji ignore the dimmed text colour; fade the whole button instead.
            if (!available) {
                auto* faded = new QGraphicsOpacityEffect(button);
                faded->setOpacity(0.4);
                button->setGraphicsEffect(faded);
            }
            row->addWidget(button);
            return button;
        };
        // In this row the entry's facts decide whether a button is there at all, and what the
        // window can do decides whether it is available. An entry with a structure thus shows that
        // button dimmed when offers_structure() is false.
        add(QStringLiteral("\U0001F4C1+"), true, [this, key] { window.create_folder(key); });
        add(QStringLiteral("\U0001F6E0"), window.offers_tools(), [this, key] { window.open_tools(key); });
        if (meta.has_structure) {
            add(QStringLiteral("\U0001F333"), window.offers_structure(),
                [this, key] { window.open_structure(key); });
        }
        if (meta.has_source) {
            add(QStringLiteral("\U0001F504"), true, [this, key] { window._trigger_refresh(key); });
            auto* automatic = new QCheckBox(QStringLiteral("Auto"), frame);
            // Set before the signal is connected, so that building a card does not count as the
            // user toggling the box and write to the cabinet.
            automatic->setChecked(meta.auto_refresh);
            QObject::connect(automatic, &QCheckBox::toggled, &window,
                             [this, key](bool on) { window._toggle_auto_refresh(key, on); });
            row->addWidget(automatic);
        }
        add(QStringLiteral("Add to Graph"), true, [this, key] { window.add_to_graph(key); });
        if (card.facts.live_writer) {
            add(QStringLiteral("\u270F\uFE0F Live"), window.can_open_live_writer(),
                [this, key] { window.open_live_writer(key); });
        }
        if (meta.type == "Table") {
            add(QStringLiteral("\U0001F4CA Live Table"), window.can_open_live_table(),
                [this, key] { window.open_live_table(key); });
        }
        row->addStretch(1);
        column->addLayout(row);
    }

    auto* stats = plain_text(new QLabel(qs(card.stats), frame));
    stats->setObjectName(QStringLiteral("card_stats"));
    stats->setFont(fixed_font(QStringLiteral("Monospace"), 9));
    stats->setStyleSheet(text_colour_style(QString::fromLatin1(colours::CABINET_STATS)));
    column->addWidget(stats);
    return frame;
}

// ---- window ----------------------------------------------------------------------------

FileCabinetWindow::FileCabinetWindow(QWidget* parent, core::CabinetModel& model, CabinetCallbacks cbs)
    : OrvexWindow(parent, CABINET_WIDTH, CABINET_HEIGHT, QString::fromUtf8(CABINET_TITLE)),
      cabinet_model(model),
      callbacks(std::move(cbs)),
      spell_learner(std::make_unique<orvex::SpellCheckLearner>(config::DATA_DIR())) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);

    auto* imports = new QHBoxLayout();
    imports->setSpacing(4);
    auto add_to = [this](QHBoxLayout* row, const QString& label, const char* colour,
                         std::function<void()> action) {
        // Read before the call below: the same call moves the action away, and the order in which
        // arguments are evaluated is not fixed. A callback the owner left empty thus gives an
        // unavailable button.
        const bool available = static_cast<bool>(action);
        auto* button = make_button(this, label, QString::fromLatin1(colour), available, std::move(action));
        button->setFixedHeight(28);
        row->addWidget(button);
        return button;
    };
    add_to(imports, QStringLiteral("+ Import File"), colours::TOOL_BUTTON, callbacks.import_file);
    add_to(imports, QStringLiteral("+ Import Mbox"), colours::TOOL_BUTTON, callbacks.import_mbox);
    add_to(imports, QStringLiteral("+ Folder"), colours::TOOL_BUTTON, callbacks.import_folder);
    const bool google = static_cast<bool>(callbacks.google);
    // The lambda would count as a valid action even without a Google callback, so an empty
    // function is passed in that case to make the button unavailable.
    add_to(imports, QStringLiteral("+ GDrive"), colours::GOOGLE_IMPORT_BUTTON,
           google ? std::function<void()>([this] { open_gdrive_import(); }) : std::function<void()>());
    add_to(imports, QStringLiteral("+ Gmail"), colours::GOOGLE_IMPORT_BUTTON,
           google ? std::function<void()>([this] { open_gmail_import(); }) : std::function<void()>());
    column->addLayout(imports);

    auto* tools = new QHBoxLayout();
    tools->setSpacing(4);
    add_to(tools, QStringLiteral("\U0001F5D1 Delete"), colours::EXECUTE_BUTTON, [this] { do_delete(); });
    QPushButton* spellcheck = add_to(tools, QStringLiteral("Add to Spellcheck"), colours::TOOL_BUTTON,
                                     [this] { learn_spellcheck(); });
    bind_tooltip(spellcheck, QString::fromUtf8(SPELLCHECK_HINT));
    // With this policy Qt reports a right-click as customContextMenuRequested, which opens the
    // thresholds dialog.
    spellcheck->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(spellcheck, &QWidget::customContextMenuRequested, this, [this] { _open_spellcheck_settings(); });
    column->addLayout(tools);

    auto* model_row = new QHBoxLayout();
    model_row->addWidget(new QLabel(QStringLiteral("Agent Model:"), this));
    model_var = new QComboBox(this);
    model_var->setEditable(true);
    model_var->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    model_row->addWidget(model_var, 1);
    column->addLayout(model_row);
    update_model_list();
    // Both signals come from the user alone: activated is not emitted by setCurrentIndex, nor
    // textEdited by a text set in code. So filling the chooser in update_model_list does not pass
    // for a choice.
    connect(model_var, &QComboBox::activated, this, [this] { model_chosen = true; });
    connect(model_var->lineEdit(), &QLineEdit::textEdited, this, [this] { model_chosen = true; });

    count_label = new QLabel(this);
    count_label->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    column->addWidget(count_label);
    status_label = plain_text(new QLabel(this));
    status_label->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    status_label->setWordWrap(true);
    column->addWidget(status_label);

    cards = new CardList(*this, this);
    column->addWidget(cards, 1);

    drop_timer = new QTimer(this);
    // Drops are collected and handed on when this timer fires, so that several close together can
    // become one import.
    drop_timer->setSingleShot(true);
    drop_timer->setInterval(core::DropBuffer::DELAY_MS);
    connect(drop_timer, &QTimer::timeout, this, [this] { _process_buffered_drops(); });
    setAcceptDrops(static_cast<bool>(callbacks.import_paths));

    // Connected after the widgets exist, since a redraw uses the count label and the list. The
    // strings sent with the signal are ignored because refresh rebuilds everything.
    cabinet_changes = subscribe(cabinet_model.cabinet().changed, UiHandle(this),
                                [this](const std::vector<std::string>&) { schedule_refresh(); });
    refresh();
}

FileCabinetWindow::~FileCabinetWindow() {
    // Ends the subscription before the members go, so no later change is delivered to a window
    // that is being torn down.
    cabinet_changes.disconnect();
}

// A burst of changes (an import of many files) redraws once too.
void FileCabinetWindow::schedule_refresh() {
    // However many calls arrive before the event loop runs again, one timer is pending. The zero
    // delay also lets a card's handler return before its card is deleted, and with the window as
    // context the call is dropped if the window is gone.
    if (refresh_pending) return;
    refresh_pending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared first, so a change made during the redraw can queue another one.
        refresh_pending = false;
        refresh();
    });
}

// Redraws at once and deletes every card frame on the way, so it suits the window's own buttons
// and its dialogs but not a handler of a card.
void FileCabinetWindow::refresh() {
    core::CabinetTree tree = cabinet_model.build_tree();
    count_label->setText(QStringLiteral("Total Files: %1").arg(tree.total));
    cards->set_cards(std::move(tree.cards));
}

// Refills the chooser, keeping the user's pick while it is still offered. With A, B and C on offer
// and B picked, a new list of B and D keeps B, while a list of C and D falls back to the default
// model. An empty option list leaves the chooser as it is.
void FileCabinetWindow::update_model_list() {
    const std::vector<std::string> options = config::MODEL_OPTIONS.get();
    if (options.empty()) return;
    // Read before clear(), which empties the text.
    const QString current = model_var->currentText();
    QStringList names;
    for (const auto& name : options) names << qs(name);
    model_var->clear();
    model_var->addItems(names);
    const QString chosen =
        model_chosen && names.contains(current) ? current : qs(config::default_model(options));
    // The item itself, not only its text: an editable chooser's arrow keys move on from it.
    model_var->setCurrentIndex(model_var->findText(chosen));
}

// The keys an import hands back are not needed: the window redraws whole.
void FileCabinetWindow::open_gdrive_import() {
    if (!callbacks.google) return;
    // The model name is copied when the dialog opens; a later change in the chooser does not reach
    // it. The direct refresh is fine here, as it runs from the dialog and not from a card.
    gdrive_window = new GDriveImportDialog(
        this, callbacks.google(), [this](const std::vector<std::string>&) { refresh(); },
        model_choice().toStdString());
}

void FileCabinetWindow::open_gmail_import() {
    if (!callbacks.google) return;
    gmail_window = new GmailImportDialog(
        this, callbacks.google(), [this](const std::vector<std::string>&) { refresh(); },
        model_choice().toStdString());
}

QString FileCabinetWindow::model_choice() const {
    return model_var->currentText();
}

void FileCabinetWindow::_set_status(const QString& text) {
    status_label->setText(text);
    // Paints at once instead of at the next turn of the event loop, so the text shows even if the
    // caller keeps the thread busy.
    status_label->repaint();
}

// Keys in the order of the list, including rows scrolled out of view. on_drag_release passes them
// to select_range, which needs the order the user sees.
std::vector<std::string> FileCabinetWindow::visible_files() const {
    std::vector<std::string> keys;
    keys.reserve(cards->cards().size());
    for (const auto& card : cards->cards()) keys.push_back(card.key);
    return keys;
}

QPushButton* FileCabinetWindow::find_button(const QString& label) const {
    return ui::find_button(*this, label);
}

void FileCabinetWindow::on_close_request() {
    // Closing only hides the window, so its widgets and the model choice are still there when it
    // is shown again.
    hide();
}

void FileCabinetWindow::showEvent(QShowEvent* event) {
    OrvexWindow::showEvent(event);
    // Picks up model options that changed while the window was hidden.
    update_model_list();
}

void FileCabinetWindow::open_live_table(const std::string& key) {
    // Not under the card's own click handler: the opening may redraw the cabinet.
    QTimer::singleShot(0, this, [this, key] {
        if (callbacks.open_live_table) callbacks.open_live_table(key);
    });
}

void FileCabinetWindow::open_live_writer(const std::string& key) {
    // Not under the card's own click handler: the opening may redraw the cabinet.
    QTimer::singleShot(0, this, [this, key] {
        if (callbacks.open_live_writer) callbacks.open_live_writer(key);
    });
}

void FileCabinetWindow::add_to_graph(const std::string& key) {
    if (callbacks.add_node) callbacks.add_node(key);
}

// ---- selection and drag ----------------------------------------------------------------

void FileCabinetWindow::on_file_click(const std::string& key, const QPoint& global_pos) {
    pressed_key = key;
    press_pos = global_pos;
    dragging = false;
}

void FileCabinetWindow::on_drag_motion(const QPoint& global_pos) {
    // Once the threshold is passed the gesture stays a drag, even if the pointer comes back to
    // where it started.
    if (!pressed_key || dragging) return;
    const QPoint moved = global_pos - press_pos;
    if (std::abs(moved.x()) > DRAG_THRESHOLD || std::abs(moved.y()) > DRAG_THRESHOLD) {
        dragging = true;
        setCursor(Qt::PointingHandCursor);
    }
}

// Ends the gesture begun in on_file_click. A drag moves the pressed entry onto the card under the
// pointer and leaves the selection alone; a click changes the selection, as a range with Shift or
// Ctrl and as a single toggle otherwise.
void FileCabinetWindow::on_drag_release(const std::string& key, const QPoint& global_pos,
                                        Qt::KeyboardModifiers modifiers) {
    unsetCursor();
    // The state is copied and reset before anything acts on it, so each way out leaves the window
    // ready for the next press.
    const bool was_drag = dragging;
    const std::string pressed = pressed_key.value_or(key);
    pressed_key.reset();
    dragging = false;
    if (was_drag) {
        const auto target = cards->key_at(cards->viewport()->mapFromGlobal(global_pos));
        // No target (a gap or outside the cards) or a move the model turns down changes nothing.
        // The redraw is queued because this runs inside the release handler of the dragged card.
        if (target && cabinet_model.drag_move(pressed, *target)) schedule_refresh();
        return;
    }
    if (modifiers & (Qt::ShiftModifier | Qt::ControlModifier)) {
        cabinet_model.select_range(key, visible_files());
    } else {
        cabinet_model.toggle(key);
    }
    // A new selection alters colours only, so the frames stay, including the one whose event is
    // being handled.
    cards->recolour();
}

// ---- folders and deletes ------------------------------------------------------------------

void FileCabinetWindow::create_folder(const std::string& key) {
    auto* dialog = new OrvexWindow(this, 350, 200, QStringLiteral("Organize Folder"));
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    organize_window = dialog;
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(plain_text(new QLabel(qs("Move '" + key + "' into folder:"), dialog)));
    auto* name = new QLineEdit(dialog);
    name->setPlaceholderText(QStringLiteral("New or Existing Folder Name"));
    column->addWidget(name);
    // The doubled ampersand shows as a single one; on its own it would mark the next character as
    // a shortcut key.
    auto* go = make_button(dialog, QStringLiteral("Create && Move"), QString::fromLatin1(ACCENT_GREEN), true,
                           [this, dialog, name, key] {
                               // The key was captured by value, as the dialog can outlive the card
                               // it was opened from. On an error the dialog stays open with the
                               // name in it, so the user can correct it and try again.
                               const auto out =
                                   cabinet_model.organize_into_folder(key, name->text().toStdString());
                               if (!out.error.empty()) {
                                   _set_status(qs(out.error));
                                   return;
                               }
                               dialog->close_animate();
                               refresh();
                           });
    column->addWidget(go);
    column->addStretch(1);
    // Runs once the event loop turns, after the dialog has been set up here. The dialog is the
    // context, so nothing happens if it has been destroyed in the meantime.
    QTimer::singleShot(0, dialog, [dialog, name] {
        dialog->raise();
        name->setFocus();
    });
}

// Without a folder in the selection the items go at once and the count is reported. With one, the
// user has to say what becomes of the contents, so nothing is deleted until a button in the dialog
// is pressed.
void FileCabinetWindow::do_delete() {
    if (cabinet_model.selection().empty()) return;
    if (!cabinet_model.selection_has_folder()) {
        const size_t n = cabinet_model.delete_selected();
        refresh();
        _set_status(QStringLiteral("Deleted %1 item(s).").arg(n));
        return;
    }
    auto* dialog = new OrvexWindow(this, 420, 260, QStringLiteral("Delete Folder"));
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    delete_window = dialog;
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(new QLabel(QStringLiteral("Folder selected. What would you like to do?"), dialog));
    // Makes the handler for one answer. The answer is captured by value because the parameter is
    // gone by the time the button is pressed.
    auto choice = [this, dialog](core::FolderDelete which) {
        return [this, dialog, which] {
            _delete_folder_choice(which);
            dialog->close_animate();
        };
    };
    column->addWidget(make_button(dialog, QStringLiteral("Delete Folder ONLY (Move Contents Out)"),
                                  QString::fromLatin1(colours::TOOL_BUTTON), true,
                                  choice(core::FolderDelete::FolderOnly)));
    column->addWidget(make_button(dialog, QStringLiteral("Delete Folder && ALL Contents"),
                                  QString::fromLatin1(colours::EXECUTE_BUTTON), true,
                                  choice(core::FolderDelete::FolderAndContents)));
    column->addWidget(make_button(dialog, QStringLiteral("Cancel"),
                                  QString::fromLatin1(colours::NEUTRAL_BUTTON), true,
                                  [dialog] { dialog->close_animate(); }));
    QTimer::singleShot(0, dialog, [dialog] { dialog->raise(); });
}

void FileCabinetWindow::_delete_folder_choice(core::FolderDelete choice) {
    cabinet_model.delete_folders(choice);
    refresh();
}

// ---- linked entries ------------------------------------------------------------------------

void FileCabinetWindow::_trigger_refresh(const std::string& key) {
    if (callbacks.refresh) callbacks.refresh(key);
}

void FileCabinetWindow::open_tools(const std::string& key) {
    if (callbacks.open_tools) callbacks.open_tools(key);
}

void FileCabinetWindow::open_structure(const std::string& key) {
    if (callbacks.open_structure) callbacks.open_structure(key);
}

void FileCabinetWindow::_toggle_auto_refresh(const std::string& key, bool state) {
    auto content = cabinet_model.cabinet().get(key);
    // An entry that has vanished or is empty since the card was drawn is left alone, so the
    // checkbox cannot bring it back into the cabinet.
    if (!content || content->empty()) return;
    // The flag is part of the entry's own text, so the whole entry is written back with it
    // changed.
    cabinet_model.cabinet().set(key, orvex::ContentAnalyzer::set_flag(*content, "AutoRefresh", state));
}

// ---- drops ---------------------------------------------------------------------------------

void FileCabinetWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (callbacks.import_paths && (event->mimeData()->hasUrls() || event->mimeData()->hasText())) {
        event->acceptProposedAction();
    }
}

void FileCabinetWindow::dropEvent(QDropEvent* event) {
    std::vector<std::string> items;
    const QMimeData* data = event->mimeData();
    // URLs win when the data offers both forms, and text is split into paths only when there are
    // none. Web links among the URLs are passed over, as they name no local file.
    if (data->hasUrls()) {
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile()) items.push_back(url.toLocalFile().toStdString());
        }
    } else if (data->hasText()) {
        items = core::split_drop_text(data->text().toStdString());
    }
    std::vector<std::string> existing;
    for (auto& item : items) {
        // Dropped text can be anything, so only what exists on disk goes on. The list may end up
        // empty.
        if (QFileInfo::exists(qs(item))) existing.push_back(std::move(item));
    }
    take_drop(existing);
    event->acceptProposedAction();
}

void FileCabinetWindow::take_drop(const std::vector<std::string>& paths) {
    // The buffer decides whether the timer is to start; starting a running timer sets its delay
    // back to the beginning.
    if (drop_buffer.add(paths)) drop_timer->start();
}

void FileCabinetWindow::_process_buffered_drops() {
    const std::vector<std::string> paths = drop_buffer.take();
    // Runs when the timer fires and hands all the collected paths to one call of the import
    // callback.
    if (!paths.empty() && callbacks.import_paths) callbacks.import_paths(paths);
}

// ---- spell check ---------------------------------------------------------------------------

void FileCabinetWindow::learn_spellcheck() {
    // A copy, so the loop does not depend on the model's own set staying unchanged.
    const std::set<std::string> keys = cabinet_model.selection();
    if (keys.empty()) {
        _set_status(QStringLiteral("Select at least one text file for spellcheck."));
        return;
    }
    size_t learned = 0;
    std::string failure;
    for (const auto& key : keys) {
        auto content = cabinet_model.cabinet().get(key);
        if (!content || content->empty()) continue;
        std::string error;
        learned += spell_learner->learn_from_text(spellcheck_text(*content), &error).size();
        // A failed save does not stop the other entries from being learned. The last error is the
        // one reported after the totals.
        if (!error.empty()) failure = error;
    }
    QString text = QStringLiteral("Scanned %1 files; added %2 new terms to custom dictionary.")
                       .arg(keys.size())
                       .arg(learned);
    if (!failure.empty()) text += QStringLiteral(" The dictionary could not be saved: ") + qs(failure);
    _set_status(text);
}

void FileCabinetWindow::_open_spellcheck_settings() {
    auto* dialog = new OrvexWindow(this, 350, 250, QStringLiteral("Spellcheck Settings"));
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    spellcheck_window = dialog;
    auto* column = new QVBoxLayout(dialog);
    auto* heading = new QLabel(QStringLiteral("\u2699\uFE0F Spellcheck Settings"), dialog);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    column->addWidget(new QLabel(QStringLiteral("Capitalized Word Threshold:"), dialog));
    auto* cap = new QLineEdit(QString::number(spell_learner->cap_threshold), dialog);
    cap->setObjectName(QStringLiteral("cap_threshold"));
    column->addWidget(cap);
    column->addWidget(new QLabel(QStringLiteral("Lowercase Word Threshold:"), dialog));
    auto* low = new QLineEdit(QString::number(spell_learner->low_threshold), dialog);
    low->setObjectName(QStringLiteral("low_threshold"));
    column->addWidget(low);
    column->addWidget(make_button(dialog, QStringLiteral("Save Settings"), QString::fromLatin1(ACCENT_GREEN),
                                  true, [this, dialog, cap, low] {
                                      bool ok = false;
                                      // toInt clears ok for empty text, for anything but a whole
                                      // number and for one too large for an int. The dialog then
                                      // stays open for a correction.
                                      const int first = cap->text().trimmed().toInt(&ok);
                                      if (!ok) {
                                          _set_status(QStringLiteral("Please enter valid integers."));
                                          return;
                                      }
                                      // The lowest threshold is 1: an entry of 0 or -4 is stored
                                      // as 1. The value goes straight into the learner and counts
                                      // from the next learn_spellcheck on.
                                      spell_learner->cap_threshold = std::max(1, first);
                                      const int second = low->text().trimmed().toInt(&ok);
                                      if (!ok) {
                                          _set_status(QStringLiteral("Please enter valid integers."));
                                          return;
                                      }
                                      spell_learner->low_threshold = std::max(1, second);
                                      dialog->close_animate();
                                  }));
    QTimer::singleShot(0, dialog, [dialog] { dialog->raise(); });
}

}  // namespace ui
