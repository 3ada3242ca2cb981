#include "ui/shell/collapsible_console.h"

#include "support/log.h"
#include "ui/kit/theme.h"

#include <QFont>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace ui {

namespace {

// The standard error the process started with: the console only ever replaces
// std::cerr's buffer and the log sink, never the file descriptor.
void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Shared by the console and everything that writes to it from elsewhere, so that
// a writer that outlives the console still has somewhere to go.
struct ConsoleLink : std::enable_shared_from_this<ConsoleLink> {
    std::mutex mutex;
    CollapsibleConsole* console = nullptr;
    int pending = 0;  // queued texts not yet shown

    void write(const std::string& text);
};

namespace {

// A queued text; destroyed undelivered (the console went away with it still in
// the event queue), it goes to standard error so no output is lost.
struct PendingText {
    std::string text;
    std::shared_ptr<ConsoleLink> link;
    bool delivered = false;

    ~PendingText() {
        if (!delivered) write_stderr(text);
    }
};

}  // namespace

void ConsoleLink::write(const std::string& text) {
    if (text.empty()) return;
    std::unique_lock lock(mutex);
    CollapsibleConsole* target = console;
    if (!target) {
        lock.unlock();
        write_stderr(text);
        return;
    }
    // A write on the window thread goes straight in unless earlier texts from
    // other threads are still queued; then it queues behind them.
    if (pending == 0 && QThread::currentThread() == target->thread()) {
        lock.unlock();
        target->append_now(text);
        return;
    }
    ++pending;
    auto item = std::make_shared<PendingText>();
    item->text = text;
    item->link = shared_from_this();
    QMetaObject::invokeMethod(
        target,
        [item] {
            ConsoleLink& link = *item->link;
            CollapsibleConsole* shown_in = nullptr;
            {
                std::lock_guard guard(link.mutex);
                shown_in = link.console;
            }
            if (!shown_in) return;  // the destructor of item reports it
            item->delivered = true;
            shown_in->append_now(item->text);
            std::lock_guard guard(link.mutex);
            --link.pending;
        },
        Qt::QueuedConnection);
}

namespace {

// std::cout and std::cerr while the console is installed: whole lines (or what a
// flush gives) go to the console.
class ConsoleStreamBuf : public std::streambuf {
  public:
    explicit ConsoleStreamBuf(std::shared_ptr<ConsoleLink> link) : link(std::move(link)) {}

  protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        xsputn(&c, 1);
        return ch;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::string ready;
        {
            std::lock_guard lock(mutex);
            buffer.append(s, static_cast<size_t>(n));
            const size_t last = buffer.rfind('\n');
            if (last != std::string::npos) {
                ready = buffer.substr(0, last + 1);
                buffer.erase(0, last + 1);
            }
        }
        // Written outside the lock: the console's callback may print again.
        link->write(ready);
        return n;
    }

    int sync() override {
        std::string ready;
        {
            std::lock_guard lock(mutex);
            ready.swap(buffer);
        }
        link->write(ready);
        return 0;
    }

  private:
    std::shared_ptr<ConsoleLink> link;
    std::mutex mutex;
    std::string buffer;
};

}  // namespace

struct CollapsibleConsole::StreamRedirect {
    explicit StreamRedirect(std::shared_ptr<ConsoleLink> link) : buffer(std::move(link)) {}

    ConsoleStreamBuf buffer;
    std::streambuf* previous_out = nullptr;
    std::streambuf* previous_err = nullptr;
    support::LogSink previous_sink;
    bool installed = false;
};

CollapsibleConsole::CollapsibleConsole(QWidget* master, int height, std::function<void()> on_write_callback)
    : QFrame(master), on_write_callback(std::move(on_write_callback)), link(std::make_shared<ConsoleLink>()) {
    link->console = this;
    redirect = std::make_unique<StreamRedirect>(link);

    text = new QPlainTextEdit(this);
    text->setReadOnly(true);
    text->setFont(fixed_font(QStringLiteral("Courier"), 12));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text);
    setFixedHeight(height);
}

CollapsibleConsole::~CollapsibleConsole() {
    _restore_std_streams();
    std::lock_guard lock(link->mutex);
    link->console = nullptr;
}

void CollapsibleConsole::write(const std::string& text) {
    link->write(text);
}

std::function<void(const std::string&)> CollapsibleConsole::writer() const {
    return [link = link](const std::string& text) { link->write(text); };
}

void CollapsibleConsole::append_now(const std::string& chunk) {
    try {
        QTextCursor cursor(text->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QString::fromUtf8(chunk.data(), static_cast<qsizetype>(chunk.size())));
        text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
    } catch (...) {
        _restore_std_streams();
        write_stderr(chunk);
        return;
    }
    if (on_write_callback) {
        try {
            on_write_callback();
        } catch (...) {
            // A faulty callback must not stop the console.
        }
    }
}

void CollapsibleConsole::install_std_streams() {
    if (redirect->installed) return;
    redirect->previous_sink =
        support::set_log_sink([link = link](const std::string& line) { link->write(line + "\n"); });
    redirect->previous_out = std::cout.rdbuf(&redirect->buffer);
    redirect->previous_err = std::cerr.rdbuf(&redirect->buffer);
    redirect->installed = true;
}

void CollapsibleConsole::_restore_std_streams() {
    if (!redirect || !redirect->installed) return;
    redirect->installed = false;
    redirect->buffer.pubsync();
    if (std::cout.rdbuf() == &redirect->buffer) std::cout.rdbuf(redirect->previous_out);
    if (std::cerr.rdbuf() == &redirect->buffer) std::cerr.rdbuf(redirect->previous_err);
    support::set_log_sink(std::move(redirect->previous_sink));
}

}  // namespace ui
