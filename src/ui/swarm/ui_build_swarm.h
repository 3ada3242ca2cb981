#pragma once

#include "core/swarm/swarm_design.h"
#include "ui/kit/orvex_window.h"

#include <functional>
#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace core {
class AppCore;
}

namespace ui {

class NodeGraphCanvas;

inline constexpr int BUILD_SWARM_WIDTH = 1100;
inline constexpr int BUILD_SWARM_HEIGHT = 750;
inline constexpr int BUILD_SWARM_LEFT_WIDTH = 280;
inline constexpr const char* BUILD_SWARM_TITLE = "Build Swarm \u2014 Guided workflow design";
inline constexpr const char* REFINE_DIALOG_TITLE = "Refine design";
inline constexpr const char* REFINE_DIALOG_TEXT =
    "Your follow-up (e.g. use my PDF instead, add a review step):";

inline constexpr const char* BUILD_SWARM_TUTORIAL =
    "\U0001F4C1 DATA SOURCES (left) = files in your File Cabinet.\n"
    "Reference them by exact name in your use case and in the recommended workflow.\n\n"
    "\U0001F489 INJECT \u2014 Use when the worker should see the full file content in its prompt (e.g. "
    "\"read "
    "this PDF and summarize\"). The entire file is pasted into the prompt via {{FILE:name}}.\n\n"
    "\U0001F4D1 RAG \u2014 Use when the worker should search or query the file (e.g. \"find all mentions of "
    "X\"). RAG retrieves relevant chunks instead of the whole file. Good for large documents.\n\n"
    "\U0001F9E0 DEEP CACHE \u2014 Use (Google models only) when multiple workers need the same large "
    "context; "
    "the app caches it once. Not available for Local/Ollama models.";

// The Build Swarm designer: a model designs a workflow from the use case, the
// design reference and the cabinet's root entries; the user refines it in
// follow-up turns or by hand and applies it to the canvas. The model calls run
// on the core's tasks with the hub in use when they start; their replies are
// dropped once the window has closed. A new window on every press.
class BuildSwarmWindow : public OrvexWindow {
    Q_OBJECT

  public:
    using ApplyCallback = std::function<void()>;
    // The follow-up question; none for a cancelled one.
    using AskFollowUp = std::function<std::optional<std::string>(QWidget* parent)>;

    // The design reference is read from design_doc_file (core::design_doc_path() by default).
    BuildSwarmWindow(QWidget* parent, core::AppCore& core, NodeGraphCanvas* node_editor,
                     ApplyCallback on_apply_callback, const std::string& design_doc_file = {});

    void get_recommendation();
    void refine();
    void apply_to_graph();

    void _call_llm(const core::DesignCall& call);
    void _populate_file_list();
    void _on_model_change();
    bool _is_local_model() const;
    void _set_status(const QString& text);

    const core::SwarmDesignSession& session() const { return design; }
    const std::string& design_doc() const { return design.reference(); }

    // The input dialog "Refine design" by default; tests answer it themselves.
    AskFollowUp ask_follow_up;

    QPlainTextEdit* use_case_box() const { return use_case; }
    QPlainTextEdit* recommendation_box() const { return recommendation; }
    QComboBox* model_choice() const { return model_combo; }
    QLabel* warning_label() const { return warning; }
    QLabel* status_line() const { return status; }
    QWidget* file_list() const { return files; }
    QPushButton* recommend_button() const { return btn_recommend; }
    QPushButton* refine_button() const { return btn_refine; }
    QPushButton* apply_button() const { return btn_apply; }

  private:
    void build_left_column(QWidget* column);
    void build_right_column(QWidget* column);
    QString current_model() const;

    core::AppCore& core;
    NodeGraphCanvas* node_editor;
    ApplyCallback on_apply;
    core::SwarmDesignSession design;

    QWidget* files = nullptr;
    QVBoxLayout* files_layout = nullptr;
    QPlainTextEdit* use_case = nullptr;
    QComboBox* model_combo = nullptr;
    QLabel* warning = nullptr;
    QPushButton* btn_recommend = nullptr;
    QPushButton* btn_refine = nullptr;
    QPlainTextEdit* recommendation = nullptr;
    QLabel* status = nullptr;
    QPushButton* btn_apply = nullptr;
};

}  // namespace ui
