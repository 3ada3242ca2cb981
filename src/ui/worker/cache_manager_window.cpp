#include "ui/worker/cache_manager_window.h"

#include "core/app/app_core.h"
#include "core/worker/cache_listing.h"
#include "orvex_engine/brain/swarm_brain.h"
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

QLabel* styled_label(QWidget* parent, const QString& text, int point_size, bool bold, const char* colour) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(QFont(QStringLiteral("Arial"), point_size, bold ? QFont::Bold : QFont::Normal));
    if (colour) label->setStyleSheet(text_colour_style(QString::fromLatin1(colour)));
    return label;
}

}  // namespace

CacheManagerWindow::CacheManagerWindow(QWidget* parent, core::AppCore& app_core)
    : OrvexWindow(parent, CACHE_MANAGER_WIDTH, CACHE_MANAGER_HEIGHT,
                  QString::fromUtf8(core::CACHE_MANAGER_TITLE)),
      core(app_core) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 10, 20, 10);
    auto* heading = styled_label(this, QString::fromUtf8(core::CACHE_MANAGER_HEADING), 16, true, "#FFD700");
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    status = styled_label(this, QString::fromLatin1(core::CACHE_STATUS_FIRST), 11, false, "#aaa");
    status->setAlignment(Qt::AlignCenter);
    layout->addWidget(status);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_content = new QWidget(scroll);
    list_layout = new QVBoxLayout(list_content);
    list_layout->setContentsMargins(0, 0, 0, 0);
    list_layout->setSpacing(5);
    list_layout->addStretch(1);
    scroll->setWidget(list_content);
    layout->addWidget(scroll, 1);

    refresh = new QPushButton(QString::fromLatin1(core::CACHE_REFRESH_BUTTON), this);
    refresh->setStyleSheet(accent_button_style());
    connect(refresh, &QPushButton::clicked, this, [this] { refresh_list(); });
    layout->addWidget(refresh, 0, Qt::AlignHCenter);

    raise();
    // The first listing keeps its own status text.
    refresh_list();
    status->setText(QString::fromLatin1(core::CACHE_STATUS_FIRST));
}

void CacheManagerWindow::clear_rows() {
    for (const Row& row : row_widgets) delete row.frame;
    row_widgets.clear();
    delete empty;
    empty = nullptr;
}

void CacheManagerWindow::refresh_list() {
    clear_rows();
    status->setText(QString::fromLatin1(core::CACHE_STATUS_FETCHING));
    refresh->setEnabled(false);
    const unsigned this_listing = ++listing;
    UiHandle handle(this);
    core.tasks().start("List context caches",
                       [hub = core.hub(), handle, this, this_listing](support::TaskContext&) {
                           std::vector<orvex::genai::CachedContent> caches;
                           if (hub) caches = hub->list_caches();
                           handle.post([this, this_listing, caches = std::move(caches)] {
                               if (this_listing == listing) _populate(caches);
                           });
                       });
}

void CacheManagerWindow::_populate(const std::vector<orvex::genai::CachedContent>& caches) {
    clear_rows();
    refresh->setEnabled(true);
    status->setText(qs(core::caches_found_text(caches.size())));
    if (caches.empty()) {
        empty = styled_label(list_content, QString::fromLatin1(core::CACHE_LIST_EMPTY), 11, false, nullptr);
        empty->setAlignment(Qt::AlignCenter);
        list_layout->insertWidget(0, empty);
        return;
    }
    int at = 0;
    for (const auto& cache : caches) {
        Row row;
        auto* frame = new QFrame(list_content);
        frame->setObjectName(QStringLiteral("cache_row"));
        frame->setStyleSheet(background_style(QStringLiteral("QFrame#cache_row"), QStringLiteral("#333")));
        auto* line = new QHBoxLayout(frame);
        line->setContentsMargins(10, 5, 10, 5);
        auto* info = new QVBoxLayout();
        row.name = styled_label(frame, qs(core::cache_row_name(cache)), 12, true, nullptr);
        row.details = styled_label(frame, qs(core::cache_row_details(cache)), 10, false, "#aaa");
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
        row.resource->setCursorPosition(0);
        line->addWidget(row.resource);
        row.delete_button = new QPushButton(QString::fromUtf8(core::CACHE_DELETE_BUTTON), frame);
        row.delete_button->setFixedWidth(80);
        row.delete_button->setStyleSheet(
            accent_button_style(QStringLiteral("#880000"), QStringLiteral("#550000")));
        connect(row.delete_button, &QPushButton::clicked, this,
                [this, name = cache.name] { delete_cache(name); });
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
    const QString before = status->text();
    status->setText(QString::fromLatin1(core::CACHE_STATUS_DELETING));
    UiHandle handle(this);
    core.tasks().start(
        "Delete context cache", [hub = core.hub(), handle, this, name, before](support::TaskContext&) {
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
