/*
 * Lists the cloud context caches in a window and deletes them one at a time. A listing starts in
 * refresh_list, runs on one of the core's tasks and comes back through a UiHandle to _populate,
 * which replaces the rows. A deletion takes the same route: question, task, posted answer, and
 * after a success a new listing. The task bodies work on captured copies and leave the widgets
 * alone; the posted calls are what change the window. The listing counter settles which of several
 * overlapping listings may show its result.
 */
#include "ui/worker/cache_manager_window.h"

#include "core/app/app_core.h"
#include "core/worker/cache_listing.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "ui/kit/buttons.h"
#include "ui/kit/lists.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

namespace {

// The window's labels: plain text in Arial.
LabelLook arial(int point_size, bool bold, const char* colour = nullptr) {
    return {.colour = colour,
            .bold = bold,
            .point_size = point_size,
            .family = QStringLiteral("Arial"),
            .plain = true};
}

}  // namespace

CacheManagerWindow::CacheManagerWindow(QWidget* parent, core::AppCore& app_core)
    : OrvexWindow(parent, CACHE_MANAGER_WIDTH, CACHE_MANAGER_HEIGHT,
                  QString::fromUtf8(core::CACHE_MANAGER_TITLE)),
      core(app_core) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 10, 20, 10);
    auto* heading = make_label(this, QString::fromUtf8(core::CACHE_MANAGER_HEADING),
                               arial(16, true, colours::HEADING_GOLD));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    status = make_label(this, QString::fromLatin1(core::CACHE_STATUS_FIRST),
                        arial(11, false, colours::MUTED_TEXT));
    status->setAlignment(Qt::AlignCenter);
    layout->addWidget(status);

    // The trailing stretch takes the spare height and keeps the rows at the top. It has to stay
    // the last item, which is why _populate inserts at explicit positions instead of appending.
    const ScrollingList list = make_list(
        this, layout,
        {.framed = false, .horizontal_bar = false, .margin = 0, .spacing = 5, .trailing_stretch = true});
    list_content = list.content;
    list_layout = list.column;

    refresh = make_button(
        this, QString::fromLatin1(core::CACHE_REFRESH_BUTTON), QString::fromLatin1(ACCENT_GREEN), true,
        [this] { refresh_list(); }, accent_look());
    layout->addWidget(refresh, 0, Qt::AlignHCenter);

    raise();
    // The first listing keeps its own status text.
    refresh_list();
    // refresh_list has just written the fetching text, so this line must come after it. The text
    // then stands until _populate puts the number of caches found in its place.
    status->setText(QString::fromLatin1(core::CACHE_STATUS_FIRST));
}

// Deleting a frame also deletes the labels, field and button inside it, so the pointers in Row are
// dead from then on and the vector is emptied at once. Deleting the empty label when it is null
// does nothing, and resetting it avoids a second delete on the next call.
void CacheManagerWindow::clear_rows() {
    for (const Row& row : row_widgets) delete row.frame;
    row_widgets.clear();
    delete empty;
    empty = nullptr;
}

void CacheManagerWindow::refresh_list() {
    clear_rows();
    status->setText(QString::fromLatin1(core::CACHE_STATUS_FETCHING));
    // _populate enables the button again. Without a hub the task still posts an empty vector, so
    // that case gets there too.
    refresh->setEnabled(false);
    // Numbers this listing so that a late answer can be recognised. If two calls overlap as
    // listings 1 and 2, the answer to 1 finds the counter at 2 and is dropped, whichever arrives
    // first.
    const unsigned this_listing = ++listing;
    UiHandle handle(this);
    core.tasks().start("List context caches",
                       [hub = core.hub(), handle, this, this_listing](support::TaskContext&) {
                           std::vector<orvex::genai::CachedContent> caches;
                           if (hub) caches = hub->list_caches();
                           // The task body merely passes this along; its members are read inside
                           // the posted call, on the window's thread.
                           handle.post([this, this_listing, caches = std::move(caches)] {
                               if (this_listing == listing) _populate(caches);
                           });
                       });
}

void CacheManagerWindow::_populate(const std::vector<orvex::genai::CachedContent>& caches) {
    // refresh_list has cleared the rows already, but this method is public, and a direct call
    // would otherwise add a second set below the first.
    clear_rows();
    refresh->setEnabled(true);
    status->setText(qs(core::caches_found_text(caches.size())));
    if (caches.empty()) {
        empty = make_label(list_content, QString::fromLatin1(core::CACHE_LIST_EMPTY), arial(11, false));
        empty->setAlignment(Qt::AlignCenter);
        list_layout->insertWidget(0, empty);
        return;
    }
    // Counts up from 0 so the rows keep the order of the listing: three caches land at 0, 1 and 2
    // and push the stretch to 3.
    int at = 0;
    for (const auto& cache : caches) {
        Row row;
        auto* frame = new QFrame(list_content);
        frame->setObjectName(QStringLiteral("cache_row"));
        // The selector names this one object because QLabel derives from QFrame: a bare QFrame
        // rule would reach the labels in the row as well.
        frame->setStyleSheet(
            background_style(QStringLiteral("QFrame#cache_row"), QString::fromLatin1(colours::PANEL_LIGHT)));
        auto* line = new QHBoxLayout(frame);
        line->setContentsMargins(10, 5, 10, 5);
        auto* info = new QVBoxLayout();
        row.name = make_label(frame, qs(core::cache_row_name(cache)), arial(12, true));
        row.details =
            make_label(frame, qs(core::cache_row_details(cache)), arial(10, false, colours::MUTED_TEXT));
        // Long model paths wrap rather than push the field and button out of sight.
        row.details->setWordWrap(true);
        for (QLabel* label : {row.name, row.details}) {
            label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            info->addWidget(label);
        }
        line->addLayout(info, 1);
        row.resource = new QLineEdit(qs(cache.name), frame);
        row.resource->setReadOnly(true);
        row.resource->setFixedWidth(200);
        // A resource name wider than the field would otherwise show its end; this shows its
        // beginning. The field is read-only, but its text can still be selected and copied.
        row.resource->setCursorPosition(0);
        line->addWidget(row.resource);
        row.delete_button = make_button(
            frame, QString::fromUtf8(core::CACHE_DELETE_BUTTON), QString::fromLatin1(colours::DANGER_BUTTON),
            true, [this, name = cache.name] { delete_cache(name); },
            accent_look(QString::fromLatin1(colours::CANCEL_BUTTON), 80));
        line->addWidget(row.delete_button);
        row.frame = frame;
        list_layout->insertWidget(at++, frame);
        row_widgets.push_back(row);
    }
}

void CacheManagerWindow::delete_cache(const std::string& name) {
    // The boxes belong to this window, which asked.
    const auto prompter = prompter_for(core.prompter(), this);
    if (!prompter || !prompter->ask_yes_no(core::CACHE_CONFIRM_TITLE, core::cache_delete_question(name)))
        return;
    // Kept so that a failed deletion can put back the line that describes the rows still on show.
    const QString before = status->text();
    status->setText(QString::fromLatin1(core::CACHE_STATUS_DELETING));
    UiHandle handle(this);
    core.tasks().start(
        "Delete context cache", [hub = core.hub(), handle, this, name, before](support::TaskContext&) {
            // Having no hub counts as a failed deletion and takes the same path as a refusal by
            // the hub.
            const bool deleted = hub && hub->delete_cache(name);
            handle.post([this, deleted, before] {
                const auto answer = prompter_for(core.prompter(), this);
                if (!deleted) {
                    // The rows stay as they were; the hub has printed the reason.
                    status->setText(before);
                    if (answer)
                        answer->show_error(core::CACHE_DELETE_FAILED_TITLE, core::CACHE_DELETE_FAILED_TEXT);
                    return;
                }
                if (answer) answer->show_info(core::CACHE_DELETED_TITLE, core::CACHE_DELETED_TEXT);
                refresh_list();
            });
        });
}

CacheManagerWindow* open_cache_manager(QWidget* parent, core::AppCore& core) {
    return new CacheManagerWindow(parent, core);
}

}  // namespace ui
