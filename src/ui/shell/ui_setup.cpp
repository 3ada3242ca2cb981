/*
 * Leads a first-time user through two or three pages and hands the answers to core::startup for
 * saving. The frame stays in place while each build_step method empties the content widget and
 * fills it anew, so going back rebuilds a page. The mode and the server address live in members
 * and survive this. Local mode goes from the mode page through the server page to
 * setup_offline_mode; cloud mode goes on to the credentials page and finalize_gcp. Both ways end
 * in finish, which closes the window and runs the caller's callback.
 */
#include "ui/shell/ui_setup.h"

#include "core/online/startup.h"
#include "core/settings/config.h"
#include "ui/kit/buttons.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/theme.h"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <utility>

namespace fs = std::filesystem;

namespace ui {

namespace {

LabelLook arial_look(int size, bool bold = false, const char* colour = nullptr) {
    return {.colour = colour, .bold = bold, .point_size = size, .family = QStringLiteral("Arial")};
}

// A page's button: the accent look in the given colours, added to the page.
QPushButton* page_button(QVBoxLayout* layout, const QString& text, const char* colour, const char* hover,
                         std::function<void()> action, int width = 0) {
    auto* button = make_button(nullptr, text, QString::fromLatin1(colour), true, std::move(action),
                               accent_look(QString::fromLatin1(hover), width));
    // A null layout leaves the placing to the caller, as add_nav_row does to put two buttons in
    // one row.
    if (layout) layout->addWidget(button);
    return button;
}

// The foot of a page: "< Back" on the left, the green forward button on the right.
template <class Back, class Forward>
void add_nav_row(QWidget* owner, QVBoxLayout* layout, const QString& forward_text, Back on_back,
                 Forward on_forward) {
    auto* nav = new QHBoxLayout;
    auto* back = page_button(nullptr, QStringLiteral("< Back"), colours::NEUTRAL_BUTTON,
                             colours::NEUTRAL_BUTTON_HOVER, {}, 80);
    // Connected here with the owner as context, so the connection ends with the owner; the button
    // itself was made with an empty action.
    QObject::connect(back, &QPushButton::clicked, owner, std::move(on_back));
    auto* forward =
        page_button(nullptr, forward_text, colours::CONFIRM_BUTTON, colours::CONFIRM_BUTTON_HOVER, {}, 120);
    QObject::connect(forward, &QPushButton::clicked, owner, std::move(on_forward));
    nav->addWidget(back);
    // The stretch takes all the spare width and so pushes the two buttons to opposite edges.
    nav->addStretch(1);
    nav->addWidget(forward);
    layout->addLayout(nav);
}

}  // namespace

SetupWizard::SetupWizard(std::function<void()> on_complete_callback, fs::path working_dir, QWidget* parent)
    : QWidget(parent, Qt::Window),
      on_complete(std::move(on_complete_callback)),
      working_dir(std::move(working_dir)) {
    keep_labels_plain();
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Velmora Setup"));
    apply_app_icon(*this);
    setFixedSize(600, 550);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* band = new QFrame;
    // The style below selects by this name. A plain QFrame selector would also match the title,
    // since QLabel derives from QFrame.
    band->setObjectName(QStringLiteral("header"));
    band->setFixedHeight(80);
    band->setStyleSheet(
        background_style(QStringLiteral("QFrame#header"), QString::fromLatin1(colours::BACKDROP)));
    auto* band_layout = new QHBoxLayout(band);
    auto* title = new QLabel(QStringLiteral("SYSTEM INITIALIZATION"));
    title->setFont(banner_font(24));
    title->setStyleSheet(text_colour_style(QString::fromLatin1(colours::TITLE_GREEN)));
    title->setAlignment(Qt::AlignCenter);
    band_layout->addWidget(title);
    header = band;
    root->addWidget(header);

    // Only this widget is emptied between pages; the header above and the status line below stay,
    // so a status text outlives a page change.
    content = new QWidget;
    auto* page_layout = new QVBoxLayout(content);
    page_layout->setContentsMargins(40, 20, 40, 20);
    root->addWidget(content, 1);

    status_lbl = new QLabel;
    status_lbl->setFont(sans_font(10));
    status_lbl->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    status_lbl->setAlignment(Qt::AlignCenter);
    root->addWidget(status_lbl);

    // Must come after content has its layout, because clear_content uses both at once.
    build_step_one();
}

fs::path SetupWizard::scan_dir() const {
    if (!working_dir.empty()) return working_dir;
    // The error_code form does not throw; if the working folder cannot be read, "." stands in for
    // it.
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

void SetupWizard::set_status(const QString& text) {
    status_lbl->setText(text);
}

void SetupWizard::clear_content() {
    // Pages are rebuilt from inside their own buttons' handlers, so the old
    // widgets are detached now and deleted once the handler has returned.
    auto* layout = static_cast<QVBoxLayout*>(content->layout());
    // takeAt hands over ownership of the item, so it is deleted here. Deleting an item does not
    // delete its widget; those follow below. The items of a nested row, such as the one from
    // add_nav_row, are taken out before the row itself.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QLayout* inner = item->layout()) {
            while (QLayoutItem* sub = inner->takeAt(0)) delete sub;
        }
        delete item;
    }
    // Widgets placed through a nested row are direct children of content too, so this one pass
    // reaches them all. The list is built before the loop, so detaching a child does not disturb
    // it.
    for (QWidget* child : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Hidden first, because a widget without a parent is a top-level window.
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
    // The group belongs to the wizard, not to content, so the loop above does not reach it. On
    // pages without one the pointer is null and the delete does nothing.
    delete cred_buttons;
    cred_buttons = nullptr;
    // The widgets behind these pointers are about to go. Null tells _auto_fill_project_id,
    // browse_cred and finalize_gcp that their page is not showing.
    lbl_manual_path = nullptr;
    ent_project = nullptr;
    ent_location = nullptr;
    ent_ollama_url = nullptr;
}

void SetupWizard::build_step_one() {
    clear_content();
    // The cast relies on the constructor having given content a QVBoxLayout; the other pages do
    // the same.
    auto* layout = static_cast<QVBoxLayout*>(content->layout());
    layout->addWidget(make_label(nullptr, QStringLiteral("Welcome to Velmora."), arial_look(18, true)));
    layout->addWidget(make_label(nullptr, QStringLiteral("Please select your deployment mode:"),
                                 {.colour = colours::MUTED_TEXT}));
    layout->addSpacing(20);

    auto* cloud =
        page_button(layout, QStringLiteral("☁️ Google Cloud (Vertex AI)"), colours::GOOGLE_BUTTON,
                    colours::GOOGLE_BUTTON_HOVER, [this] { _go_ollama_step(QStringLiteral("gcp")); });
    cloud->setFixedHeight(60);
    cloud->setFont(heading_font(14));
    layout->addWidget(
        make_label(nullptr, QStringLiteral("Requires GCP Project ID & OAuth Credentials."), arial_look(10)));
    layout->addSpacing(20);

    auto* local = page_button(layout, QStringLiteral("🏠 Local / Offline Only"), colours::MUTED_BUTTON,
                              colours::NEUTRAL_BUTTON, [this] { _go_ollama_step(QStringLiteral("local")); });
    local->setFixedHeight(60);
    local->setFont(heading_font(14));
    layout->addWidget(make_label(
        nullptr, QStringLiteral("Uses Ollama for local inference. No cloud required."), arial_look(10)));
    layout->addStretch(1);
}

// Both modes pass through the local models page. The mode changes that page's text and decides
// where _after_ollama_step goes.
void SetupWizard::_go_ollama_step(const QString& mode) {
    _wizard_mode = mode;
    build_step_ollama_optional();
}

QString SetupWizard::config_guide_path() {
    // The program's folder is taken to be the one that holds the app icon.
    const fs::path folder = fs::path(app_icon_path()).parent_path();
    return QString::fromStdString((folder / CONFIG_GUIDE_FILE).string());
}

QUrl SetupWizard::config_guide_url(const QString& path) {
    QString full = QFileInfo(path).absoluteFilePath();
    full.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QUrl::fromLocalFile(full);
}

void SetupWizard::build_step_ollama_optional() {
    clear_content();
    auto* layout = static_cast<QVBoxLayout*>(content->layout());
    layout->addWidget(make_label(nullptr, QStringLiteral("Local models (optional)"), arial_look(16, true)));

    // "Local / Offline Only" was chosen: skipping to Google Cloud is no choice here.
    const bool local_only = _wizard_mode == QStringLiteral("local");
    auto* paragraph = make_label(
        nullptr,
        QStringLiteral("For local models, install Ollama from ") + QString::fromLatin1(OLLAMA_PROJECT_URL) +
            QStringLiteral(" and ensure your PC meets the hardware requirements (see guide).") +
            (local_only ? QStringLiteral(" Velmora then uses the local server at the address below.")
                        : QStringLiteral(" You can skip and use only Google Cloud.")),
        arial_look(11));
    layout->addWidget(paragraph);
    paragraph->setWordWrap(true);
    // The full width of a page: 600 for the window less the side margins of 40 each.
    paragraph->setMaximumWidth(520);
    paragraph->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // The buttons keep copies of this function, since the local is gone when they are clicked. It
    // looks at url_opener at the click, so an opener set after the page was built is still used.
    auto open = [this](const QUrl& url) {
        if (url_opener) {
            url_opener(url);
        } else {
            QDesktopServices::openUrl(url);
        }
    };
    page_button(layout, QStringLiteral("Download Ollama"), colours::NEUTRAL_BUTTON,
                colours::NEUTRAL_BUTTON_HOVER,
                [open] { open(QUrl(QString::fromLatin1(OLLAMA_DOWNLOAD_URL))); });

    const QString guide = config_guide_path();
    // Tested when the page is built; without the file there is no button rather than one that
    // opens nothing.
    if (QFileInfo(guide).isFile()) {
        page_button(layout, QStringLiteral("Open config guide"), colours::NEUTRAL_BUTTON,
                    colours::NEUTRAL_BUTTON_HOVER, [open, guide] { open(config_guide_url(guide)); });
    }
    layout->addSpacing(10);
    layout->addWidget(make_label(nullptr, QStringLiteral("Local model server address:")));
    // Kept across the pages: going back and forth keeps what was typed.
    if (_ollama_url.isEmpty()) _ollama_url = QString::fromStdString(config::OLLAMA_BASE_URL.get());
    // An emptied field counts as nothing typed: the next time the page is built it starts from the
    // configured address again.
    ent_ollama_url = new QLineEdit(_ollama_url);
    ent_ollama_url->setPlaceholderText(QString::fromStdString(config::OLLAMA_BASE_URL.get()));
    // Each edit is copied to the member at once, because the field is gone by the time
    // finalize_gcp needs the address.
    connect(ent_ollama_url, &QLineEdit::textChanged, this,
            [this](const QString& text) { _ollama_url = text; });
    layout->addWidget(ent_ollama_url);
    layout->addStretch(1);

    // Skipping and going on are the same step. Nothing typed here is saved until
    // setup_offline_mode or finalize_gcp runs.
    add_nav_row(
        this, layout, QStringLiteral("Skip / Next"), [this] { build_step_one(); },
        [this] { _after_ollama_step(); });
}

void SetupWizard::_after_ollama_step() {
    // Only "gcp" leads to the credentials page; any other mode, an unset one included, is set up
    // as offline.
    if (_wizard_mode == QStringLiteral("gcp")) {
        build_step_gcp_scan();
    } else {
        setup_offline_mode();
    }
}

void SetupWizard::setup_offline_mode() {
    core::startup::save_offline_setup(_ollama_url.toStdString());
    set_status(QStringLiteral("Velmora configured for Offline Mode (offline/local only)."));
    finish();
}

void SetupWizard::build_step_gcp_scan() {
    clear_content();
    auto* layout = static_cast<QVBoxLayout*>(content->layout());
    // The folder is scanned on each visit, so a file put there in the meantime shows up after
    // going back and forward.
    const auto candidates = core::startup::credential_candidates(scan_dir());

    layout->addWidget(make_label(nullptr, QStringLiteral("Configuration Detection"), arial_look(16, true)));
    // A choice from an earlier visit is dropped, a browsed file too, to match the fresh label that
    // says "None". It stays empty until a radio button is checked or a file is browsed for.
    selected_cred.clear();

    cred_buttons = new QButtonGroup(this);
    if (!candidates.empty()) {
        layout->addWidget(make_label(nullptr, QStringLiteral("Found credential files in folder:")));
        for (const auto& name : candidates) {
            const QString value = QString::fromStdString(name);
            auto* radio = new QRadioButton(value);
            cred_buttons->addButton(radio);
            layout->addWidget(radio);
            // toggled also fires for the button that loses its check, so only the checked one may
            // set the selection.
            connect(radio, &QRadioButton::toggled, this, [this, value](bool checked) {
                if (checked) set_selected_cred(value);
            });
        }
    } else {
        layout->addWidget(make_label(nullptr, QStringLiteral("No credential files found in root folder."),
                                     {.colour = colours::ERROR_TEXT}));
    }

    page_button(layout, QStringLiteral("📂 Browse for JSON..."), colours::NEUTRAL_BUTTON,
                colours::NEUTRAL_BUTTON_HOVER, [this] { browse_cred(); });
    lbl_manual_path =
        make_label(nullptr, QStringLiteral("Selected: None"), arial_look(10, false, colours::QUIET_TEXT));
    layout->addWidget(lbl_manual_path);

    layout->addWidget(separator_line(nullptr));
    layout->addWidget(make_label(nullptr, QStringLiteral("Google Cloud Project Details:")));
    ent_project = new QLineEdit;
    ent_project->setPlaceholderText(QStringLiteral("Project ID (e.g., drevant-123)"));
    layout->addWidget(ent_project);
    ent_location = new QLineEdit;
    ent_location->setPlaceholderText(QStringLiteral("Location (e.g., us-central1)"));
    ent_location->setText(QStringLiteral("us-central1"));
    layout->addWidget(ent_location);

    // Left until the project field exists: checking the button runs set_selected_cred and then
    // _auto_fill_project_id, which returns without filling anything while ent_project is null.
    if (!cred_buttons->buttons().isEmpty()) cred_buttons->buttons().first()->setChecked(true);
    layout->addStretch(1);

    add_nav_row(
        this, layout, QStringLiteral("Finish Setup >"), [this] { build_step_ollama_optional(); },
        [this] { finalize_gcp(); });
}

// The one way to change the selection after the page has cleared it, so the project id is looked
// up for radio buttons and browsed files alike.
void SetupWizard::set_selected_cred(const QString& value) {
    selected_cred = value;
    _auto_fill_project_id();
}

void SetupWizard::_auto_fill_project_id() {
    if (!ent_project || selected_cred.isEmpty()) return;
    fs::path path(selected_cred.toStdString());
    // Scanned names are relative and browsed paths absolute: with /opt/setup as the scan folder,
    // client.json becomes /opt/setup/client.json, while /data/client.json stays as it is.
    if (path.is_relative()) path = scan_dir() / path;
    const std::string project = core::startup::project_id_from_client_secrets(path);
    // An id found in the file replaces whatever the field holds, typed text included; a file
    // without one leaves the field alone.
    if (!project.empty()) ent_project->setText(QString::fromStdString(project));
}

void SetupWizard::browse_cred() {
    const QString chosen = file_chooser
                               ? file_chooser()
                               : QFileDialog::getOpenFileName(this, QStringLiteral("Select Credentials JSON"),
                                                              QString::fromStdString(scan_dir().string()),
                                                              QStringLiteral("JSON (*.json)"));
    // Cancelled: the earlier selection, its radio button and the label all stay as they were.
    if (chosen.isEmpty()) return;
    if (cred_buttons) {
        // An exclusive group keeps one button checked; lift it to clear them all.
        cred_buttons->setExclusive(false);
        for (auto* button : cred_buttons->buttons()) button->setChecked(false);
        cred_buttons->setExclusive(true);
    }
    const QString full = QFileInfo(chosen).absoluteFilePath();
    // Comes after the radio buttons are cleared. Unchecking them does not empty selected_cred, so
    // this call is what replaces the old value.
    set_selected_cred(full);
    if (lbl_manual_path) lbl_manual_path->setText(QStringLiteral("Selected: ") + QFileInfo(full).fileName());
}

void SetupWizard::finalize_gcp() {
    using Outcome = core::startup::CloudSetupOutcome;
    // A field that is not there is passed as an empty string, so the method can be called without
    // its page.
    const auto outcome = core::startup::save_cloud_setup(
        selected_cred.toStdString(), ent_project ? ent_project->text().toStdString() : std::string(),
        ent_location ? ent_location->text().toStdString() : std::string(), _ollama_url.toStdString());
    // Only Saved leaves the switch and reaches finish. The other outcomes return with the page and
    // its entries intact, so the user can correct them and press the button again.
    switch (outcome) {
        case Outcome::NoCredentials:
            set_status(QStringLiteral("Please select a Credentials JSON file."));
            return;
        case Outcome::MissingDetails:
            set_status(QStringLiteral("Project ID and Location are required."));
            return;
        case Outcome::SaveFailed:
            set_status(QStringLiteral("Failed to save configuration. Check file paths and permissions."));
            return;
        case Outcome::Saved:
            break;
    }
    set_status(QStringLiteral("Configuration saved. Launching application..."));
    finish();
}

void SetupWizard::finish() {
    // Makes the callback run at most once, even if a second click or call arrives before the
    // window is deleted.
    if (finished) return;
    finished = true;
    // A copy, so the call below does not depend on a member of a window that is already closing.
    // The window is closed first, before the callback goes on to whatever follows the setup.
    auto callback = on_complete;
    close();  // deletes the window once control is back in the event loop
    if (callback) callback();
}

}  // namespace ui
