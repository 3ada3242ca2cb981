#pragma once

#include "core/base/prompter.h"

#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ui {

// The window's Prompter: message boxes above all windows, shown on the window
// thread. A call from another thread waits for the answer; a call on the
// window thread shows the box at once. Construct it on the window thread.
// A box belongs to the prompter's parent window: it opens over it, and that
// window is brought back in front when the box closes.
class QtPrompter final : public core::Prompter {
  public:
    explicit QtPrompter(QWidget* parent = nullptr);
    // A prompter for one asking window that shares shared's callers and
    // shutdown: its boxes belong to asking. Lives no longer than shared.
    QtPrompter(const QtPrompter& shared, QWidget* asking);
    // Releases waiting callers as shutdown() does (the one that made the
    // shared state only).
    ~QtPrompter() override;
    QtPrompter(const QtPrompter&) = delete;
    QtPrompter& operator=(const QtPrompter&) = delete;

    bool ask_yes_no(const std::string& title, const std::string& message) override;
    bool ask_yes_no_default_no(const std::string& title, const std::string& message) override;
    // An ExecutionWarningDialog with the question's texts, modal.
    core::OptOutAnswer ask_with_opt_out(const core::OptOutQuestion& question) override;
    void show_info(const std::string& title, const std::string& message) override;
    void show_warning(const std::string& title, const std::string& message) override;
    void show_error(const std::string& title, const std::string& message) override;

    // The window the boxes belong to; it may be destroyed before the prompter.
    void set_parent(QWidget* parent);

    // For the end of the event loop: callers still waiting get No (or return),
    // later calls return at once without a box. Any thread.
    void shutdown();

    // Background callers waiting for an answer (tests).
    std::size_t waiting_callers() const;

    enum class Kind { Question, QuestionDefaultNo, Info, Warning, Error };

  private:
    struct State;
    bool show(Kind kind, const std::string& title, const std::string& message);
    // Runs dialog on the window thread (at once when called there) and waits for its answer.
    core::OptOutAnswer ask(const std::function<core::OptOutAnswer(QWidget* parent)>& dialog);

    std::shared_ptr<State> state;
    // The window the boxes belong to; read and written on the window thread only.
    std::shared_ptr<QPointer<QWidget>> owner;
    bool owns_state = true;
};

// The prompter for the window asking: for a QtPrompter one whose boxes belong
// to asking (and come back to it), for any other prompter (tests' scripted
// ones) one that hands every call on to it. Null without a prompter.
std::unique_ptr<core::Prompter> prompter_for(core::Prompter* prompter, QWidget* asking);

// As prompter_for, but without a prompter a QtPrompter of asking's own: a
// window asks every question through a prompter, with or without the
// program's one, and its boxes open over it.
std::unique_ptr<core::Prompter> prompter_or_boxes(core::Prompter* prompter, QWidget* asking);

}  // namespace ui
