#pragma once

#include "core/cabinet/cabinet_model.h"
#include "support/signal.h"
#include "ui/cabinet/google_dialogs.h"
#include "ui/kit/orvex_window.h"

#include <QAbstractScrollArea>
#include <QFrame>
#include <QPoint>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace orvex {
class SpellCheckLearner;
}

namespace ui {

class FileCabinetWindow;

inline constexpr int CABINET_WIDTH = 500;
inline constexpr int CABINET_HEIGHT = 700;
inline constexpr const char* CABINET_TITLE = "\U0001F5C4\uFE0F Velmora File Cabinet";
// The property of every card frame that holds the key it shows.
inline constexpr const char* CARD_KEY_PROPERTY = "cabinet_key";

// What the main window hands the cabinet window. An empty import leaves its
// button disabled (and, for the paths, drops off).
struct CabinetCallbacks {
    std::function<void()> import_file;                                  // "+ Import File"
    std::function<void(const std::vector<std::string>&)> import_paths;  // the drop buffer
    std::function<void()> import_mbox;                                  // "+ Import Mbox"
    std::function<void()> import_folder;                                // "+ Folder"
    std::function<void(const std::string&)> add_node;                   // "Add to Graph"
    std::function<bool(const std::string&)> refresh;                    // "🔄"
    std::function<void(const std::string&)> open_tools;                 // "🛠"
    std::function<void(const std::string&)> open_structure;             // "🌳"
    std::function<GoogleDialogServices()> google;                       // "+ GDrive", "+ Gmail"
    std::function<void(const std::string&)> open_live_table;            // "📊 Live Table"
    std::function<void(const std::string&)> open_live_writer;           // "✏️ Live"
};

// One card: forwards presses, motion and releases on itself and on the
// labels and rows inside it (its buttons take their own) to the window.
class CardFrame : public QFrame {
    Q_OBJECT

  public:
    CardFrame(FileCabinetWindow& window, std::string key, QWidget* parent);
    const std::string& key() const { return card_key; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    FileCabinetWindow& window;
    std::string card_key;
};

// The card list: only the cards in view exist as widgets, so a cabinet of
// thousands of entries draws as fast as one of a dozen.
class CardList : public QAbstractScrollArea {
    Q_OBJECT

  public:
    CardList(FileCabinetWindow& window, QWidget* parent);
    void set_cards(std::vector<core::CabinetCard> cards);
    const std::vector<core::CabinetCard>& cards() const { return all; }
    // The card widget of key, scrolled into view first; null when key is not drawn.
    CardFrame* show_card(const std::string& key);
    // The key of the card under a point of the viewport; none between cards.
    std::optional<std::string> key_at(const QPoint& viewport_point) const;
    const std::map<std::string, CardFrame*>& live_cards() const { return live; }
    void recolour();

    static int card_height(const core::CabinetCard& card);

  protected:
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void lay_out();
    QRect card_rect(size_t row) const;  // in content coordinates
    CardFrame* make_card(const core::CabinetCard& card);

    FileCabinetWindow& window;
    std::vector<core::CabinetCard> all;
    std::vector<int> tops;
    int content_height = 0;
    std::map<std::string, CardFrame*> live;
    QLabel* empty_label = nullptr;
};

// The File Cabinet window: the cabinet as cards in a tree of folders, the
// import buttons, deletes, moves into folders and the drop of desktop files.
// Built once by the main window; its close button only hides it.
class FileCabinetWindow : public OrvexWindow {
    Q_OBJECT

  public:
    FileCabinetWindow(QWidget* parent, core::CabinetModel& model, CabinetCallbacks callbacks);
    ~FileCabinetWindow() override;

    core::CabinetModel& model() { return cabinet_model; }

    void refresh();
    // A redraw on the next turn of the event loop; once for any number of calls
    // until then. Handlers of a card's own events use it, as a redraw removes the card.
    void schedule_refresh();
    void update_model_list();
    void open_gdrive_import();
    void open_gmail_import();
    void _set_status(const QString& text);
    void do_delete();
    void create_folder(const std::string& key);
    void learn_spellcheck();
    void _open_spellcheck_settings();
    void _process_buffered_drops();
    // The paths of one drop (those that exist); starts or restarts the delay.
    void take_drop(const std::vector<std::string>& paths);
    void _trigger_refresh(const std::string& key);
    void add_to_graph(const std::string& key);
    void _toggle_auto_refresh(const std::string& key, bool state);
    // "🛠" and "🌳" of a card: the entry's tools window and its heading tree.
    void open_tools(const std::string& key);
    void open_structure(const std::string& key);
    bool offers_tools() const { return static_cast<bool>(callbacks.open_tools); }
    bool offers_structure() const { return static_cast<bool>(callbacks.open_structure); }
    // A card's "📊 Live Table" (on the next turn of the event loop); available with its callback.
    bool can_open_live_table() const { return static_cast<bool>(callbacks.open_live_table); }
    void open_live_table(const std::string& key);
    bool can_open_live_writer() const { return static_cast<bool>(callbacks.open_live_writer); }
    void open_live_writer(const std::string& key);

    void on_file_click(const std::string& key, const QPoint& global_pos);
    void on_drag_motion(const QPoint& global_pos);
    void on_drag_release(const std::string& key, const QPoint& global_pos, Qt::KeyboardModifiers modifiers);

    // The keys of the current drawing, in order.
    std::vector<std::string> visible_files() const;
    CardList* card_list() const { return cards; }
    // A control-block or dialog button with this label; null when none (tests).
    QPushButton* find_button(const QString& label) const;
    QString model_choice() const;
    orvex::SpellCheckLearner& learner() { return *spell_learner; }

    QLabel* count_label = nullptr;
    QLabel* status_label = nullptr;
    QComboBox* model_var = nullptr;
    // The open "Organize Folder" and "Delete Folder" windows (tests).
    QPointer<OrvexWindow> organize_window;
    QPointer<OrvexWindow> delete_window;
    QPointer<OrvexWindow> spellcheck_window;
    QPointer<GDriveImportDialog> gdrive_window;
    QPointer<GmailImportDialog> gmail_window;

  protected:
    void on_close_request() override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void _delete_folder_choice(core::FolderDelete choice);

    core::CabinetModel& cabinet_model;
    CabinetCallbacks callbacks;
    CardList* cards = nullptr;
    support::Connection cabinet_changes;
    bool refresh_pending = false;

    // Press-and-drag state.
    std::optional<std::string> pressed_key;
    QPoint press_pos;
    bool dragging = false;

    core::DropBuffer drop_buffer;
    QTimer* drop_timer = nullptr;
    std::unique_ptr<orvex::SpellCheckLearner> spell_learner;
};

}  // namespace ui
