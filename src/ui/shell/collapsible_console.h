#pragma once

#include <QFrame>

#include <functional>
#include <memory>
#include <string>

class QPlainTextEdit;

namespace ui {

struct ConsoleLink;

// The console panel that stands in for the process's standard output and
// standard error. Showing and hiding it is the main window's business.
//
// write may be called from any thread: texts appear in the order they were
// written. Text that can no longer reach the panel (it is gone, or was destroyed
// with the text still queued) goes to the process's own standard error.
class CollapsibleConsole : public QFrame {
    Q_OBJECT

  public:
    explicit CollapsibleConsole(QWidget* master, int height = 150,
                                std::function<void()> on_write_callback = {});
    ~CollapsibleConsole() override;

    // Appends text at the end and scrolls there; an empty text is ignored. Use
    // writer() where the console may be gone by the time of the call.
    void write(const std::string& text);
    // Every write is visible at once.
    void flush() {}

    // A write function that stays safe to call after the console is destroyed.
    std::function<void(const std::string&)> writer() const;

    // Makes the console the target of every log line and of std::cout and
    // std::cerr (the main window does this right after building it).
    void install_std_streams();
    // Where standard output or standard error is this console, gives them back
    // their own streams. The destructor calls it.
    void _restore_std_streams();

    QPlainTextEdit* text_area() const { return text; }

    // Called on the window thread after each write (the main window flags unseen
    // output with it).
    std::function<void()> on_write_callback;

  private:
    friend struct ConsoleLink;
    void append_now(const std::string& text);

    QPlainTextEdit* text = nullptr;
    std::shared_ptr<ConsoleLink> link;
    struct StreamRedirect;
    std::unique_ptr<StreamRedirect> redirect;
};

}  // namespace ui
