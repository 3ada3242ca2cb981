#pragma once

#include "orvex_engine/agents/genai_types.h"
#include "ui/kit/orvex_window.h"

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace core {
class AppCore;
}

namespace ui {

inline constexpr int CACHE_MANAGER_WIDTH = 900;
inline constexpr int CACHE_MANAGER_HEIGHT = 500;

// The cloud context caches of the configured project and region: listed with
// their name, model, expiry and resource name (to copy into a worker's manual
// cache id), and deleted after a question. Listing and deleting run on the
// core's tasks with the hub in use at that moment; their results come back to
// this window's thread and are dropped once it has closed.
class CacheManagerWindow : public OrvexWindow {
    Q_OBJECT

  public:
    CacheManagerWindow(QWidget* parent, core::AppCore& core);

    void refresh_list();
    void _populate(const std::vector<orvex::genai::CachedContent>& caches);
    // Asks first; a yes deletes on a task and lists again after a success.
    void delete_cache(const std::string& name);

    // One listed cache's widgets (tests).
    struct Row {
        QWidget* frame = nullptr;
        QLabel* name = nullptr;
        QLabel* details = nullptr;
        QLineEdit* resource = nullptr;
        QPushButton* delete_button = nullptr;
    };
    const std::vector<Row>& rows() const { return row_widgets; }
    QLabel* status_line() const { return status; }
    QPushButton* refresh_button() const { return refresh; }
    // The "No active context caches found." label while it is shown, else null.
    QLabel* empty_label() const { return empty; }

  private:
    void clear_rows();

    core::AppCore& core;
    QLabel* status = nullptr;
    QPushButton* refresh = nullptr;
    QWidget* list_content = nullptr;
    QVBoxLayout* list_layout = nullptr;
    QLabel* empty = nullptr;
    std::vector<Row> row_widgets;
    // Only the latest listing builds rows.
    unsigned listing = 0;
};

// The worker configuration window's cache button: a new window on every press.
CacheManagerWindow* open_cache_manager(QWidget* parent, core::AppCore& core);

}  // namespace ui
