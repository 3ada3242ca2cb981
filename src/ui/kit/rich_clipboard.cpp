/*
 * Carries out the copying that the rich_clipboard functions ask for: Windows clipboard calls, one
 * outside program, two programs joined by a pipe, or Qt's plain text. RichClipboard makes a new
 * backend for each copy and hands it to those functions, so nothing is kept between calls. Both
 * ways of running programs share the same steps: prepare, start, feed the input, finish. The waits
 * block the calling thread, and failures come back as false or in a ProgramResult.
 */
#include "ui/kit/rich_clipboard.h"

#include "support/log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStringList>

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#endif

namespace ui {

namespace {

using rich_clipboard::ProgramCall;
using rich_clipboard::ProgramResult;

void prepare(QProcess& process, const ProgramCall& call) {
    process.setProgram(QString::fromStdString(call.program));
    QStringList args;
    for (const std::string& arg : call.args) args << QString::fromStdString(arg);
    process.setArguments(args);
    // xclip leaves a child behind that serves the selection; it must not hold
    // pipes of ours open.
    process.setStandardErrorFile(QProcess::nullDevice());
}

// Closing the channel gives the program its end of input once the bytes are written; one that
// reads to the end would otherwise wait until the time limit and be killed.
void feed(QProcess& process, const std::string& input) {
    process.write(input.data(), static_cast<qint64>(input.size()));
    process.closeWriteChannel();
}

ProgramResult not_started(const ProgramCall& call, const QProcess& process) {
    ProgramResult result;
    result.error = process.errorString().toStdString();
    return result;
}

// Waits for a started process; kills it when it does not end in time.
ProgramResult finish(QProcess& process, int timeout_ms) {
    ProgramResult result;
    result.started = true;
    if (!process.waitForFinished(timeout_ms)) {
        // The second wait lets the killed process be collected before its QProcess is destroyed.
        // The message counts whole seconds: 15000 ms reads as 15 s, 1500 ms as 1 s.
        process.kill();
        process.waitForFinished(1000);
        result.crashed = true;
        result.error = "no end within " + std::to_string(timeout_ms / 1000) + " s";
        return result;
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exit_code = process.exitCode();
    if (result.crashed) result.error = process.errorString().toStdString();
    return result;
}

}  // namespace

#ifdef _WIN32
bool QtClipboardBackend::set_windows_html_format(const std::string& payload) {
    const UINT format = RegisterClipboardFormatA("HTML Format");
    if (!format || !OpenClipboard(nullptr)) return false;
    // The old contents go here, so a failure further down returns false with them already lost.
    // Every exit from here on must close the clipboard, or other programs cannot open it.
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, payload.size() + 1);
    if (!block) {
        CloseClipboard();
        return false;
    }
    void* data = GlobalLock(block);
    if (!data) {
        GlobalFree(block);
        CloseClipboard();
        return false;
    }
    std::memcpy(data, payload.data(), payload.size());
    static_cast<char*>(data)[payload.size()] = '\0';
    GlobalUnlock(block);
    // Once this succeeds the system owns the block, which must then be neither freed nor written
    // to.
    if (!SetClipboardData(format, block)) {
        GlobalFree(block);  // still ours when the hand-over failed
        CloseClipboard();
        return false;
    }
    CloseClipboard();
    return true;
}
#else
bool QtClipboardBackend::set_windows_html_format(const std::string&) {
    return false;
}
#endif

ProgramResult QtClipboardBackend::run(const ProgramCall& call) {
    QProcess process;
    prepare(process, call);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QIODevice::WriteOnly);
    if (!process.waitForStarted(timeout_ms)) return not_started(call, process);
    feed(process, call.input);
    return finish(process, timeout_ms);
}

ProgramResult QtClipboardBackend::run_pipeline(const ProgramCall& first, const ProgramCall& second) {
    QProcess producer;
    QProcess consumer;
    prepare(producer, first);
    prepare(consumer, second);
    producer.setStandardOutputProcess(&consumer);
    consumer.setStandardOutputFile(QProcess::nullDevice());

    // The consumer starts first: when it cannot run, the producer has not been started and there
    // is nothing to stop.
    consumer.start(QIODevice::ReadWrite);
    if (!consumer.waitForStarted(timeout_ms)) {
        ProgramResult result = not_started(second, consumer);
        result.error = rich_clipboard::describe_failure(second, result);
        return result;
    }
    producer.start(QIODevice::ReadWrite);
    if (!producer.waitForStarted(timeout_ms)) {
        consumer.kill();
        consumer.waitForFinished(1000);
        ProgramResult result = not_started(first, producer);
        result.error = rich_clipboard::describe_failure(first, result);
        return result;
    }
    feed(producer, first.input);
    ProgramResult produced = finish(producer, timeout_ms);
    // Waited for even when the producer failed, so that the consumer is not left running. The
    // producer's failure is returned first, whatever the consumer gave, since the consumer had
    // only its output to work on.
    ProgramResult consumed = finish(consumer, timeout_ms);
    if (!produced.ok()) {
        produced.error = rich_clipboard::describe_failure(first, produced);
        return produced;
    }
    if (!consumed.ok()) consumed.error = rich_clipboard::describe_failure(second, consumed);
    return consumed;
}

void QtClipboardBackend::set_plain_text(const std::string& text) {
    // Without an application object, or with a plain QCoreApplication, the cast gives null; the
    // text is then not copied and only a log line tells of it.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        support::log_line("[Clipboard Error] No clipboard without the GUI toolkit.");
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

std::string RichClipboard::markdown_to_html(std::string_view text) {
    return rich_clipboard::markdown_to_html(text);
}

bool RichClipboard::copy(std::string_view text) {
    QtClipboardBackend backend;
    return rich_clipboard::copy(text, rich_clipboard::current_platform(), backend);
}

void RichClipboard::_copy_plain(std::string_view text) {
    QtClipboardBackend backend;
    rich_clipboard::copy_plain(text, backend);
}

}  // namespace ui
