/*
 * Drives the numerical and text recode dialogs from opening to the table they hand back, with a
 * scripted prompter and router in place of message boxes and the model. The fixture builds a new
 * core for a test and passes the dialogs two callbacks, which append to the vectors that the
 * assertions read. Runs go on beside the test thread, so a test queues model replies first, starts
 * the run, then waits on a condition before it looks at results. Tests that act in the middle of a
 * model call hold the router, act, and release it again.
 */
#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "core/table/mapping_review.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "fakes/test_files.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/table_processor.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "ui/kit/theme.h"
#include "ui/table/mapping_review_window.h"
#include "ui/table/recode_common.h"
#include "ui/table/recode_openers.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegion>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using fakes::ScriptedPrompter;
using ui_test::wait_for;

std::string read(const fs::path& path) {
    return testkit::read_text(path);
}

// Comparing the written text checks header, column order, number format and missing cells at once;
// a missing cell shows up as an empty field, as in "Bob|5||High".
std::string table_text(const orvex::Table& table) {
    return orvex::write_table_text(table);
}

// The Live Table stands in as a plain window that holds the table and its
// status line; the dialogs are opened through their entry points over a
// cabinet table entry, with the hub's router replaced by a scripted one.
class RecodeDialogsFixture : public ::testing::Test {
  protected:
    // The order matters: the data directory and the model list are in place before the core is
    // built, and the brain is reached for the router swap after build_services().
    void SetUp() override {
        dir = ui_test::fresh_dir("recode_dialogs");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        // Two names let a test tell a chosen model from the preselected one. A dialog without a
        // preset opens on model-a, so model-b in a recorded call shows that the choice was carried
        // through.
        config::MODEL_OPTIONS.set({"model-a", "model-b"});
        core::AppCoreOptions options = ui_test::offline_core_options(&prompter);
        services = std::make_unique<core::AppCore>(std::move(options));
        services->build_services();
        services->brain().router.swap(router);
        opener = std::make_unique<QWidget>();
        opener->resize(400, 300);
    }
    // Releases the router first, because wait_all() would otherwise wait for a worker that a held
    // call still blocks. The opener goes before the core, since the dialogs opened over it were
    // given the core by reference, and the short wait lets pending Qt deletions run while the core
    // still exists.
    void TearDown() override {
        router->release();
        services->tasks().wait_all();
        opener.reset();
        QTest::qWait(60);
        services.reset();
        config::reset_for_tests();
    }

    // The cabinet entry "Data > people" and its table as the opener holds it.
    orvex::Table put_entry(const std::string& table) {
        // The table is written into the cabinet and parsed back from there, so a dialog receives
        // what the table processor makes of the text and not the literal itself. The SourcePath
        // part lets a test check that a run leaves the entry alone.
        services->cabinet().set(KEY, "<SourceTable name='" + KEY + "'>\n" + table + "\n</SourceTable>\n" +
                                         "<SourcePath>/data/people.csv</SourcePath>");
        return orvex::TableProcessor::_content_to_df(*services->cabinet().get(KEY));
    }
    // One element is added per hand-back, so applied.size() counts them and an empty vector means
    // that none happened. The lambda captures the fixture, which outlives the dialogs because
    // TearDown destroys the opener first.
    std::function<void(orvex::Table)> collect() {
        return [this](orvex::Table t) { applied.push_back(std::move(t)); };
    }
    std::function<void(const std::string&)> status_line() {
        return [this](const std::string& s) { statuses.push_back(s); };
    }
    // The entry is stored before the dialog opens, as arguments are evaluated before the call. The
    // returned pointer is not owned by the test: the dialog deletes itself on closing, so a test
    // that looks at it afterwards has to go through a QPointer.
    ui::NumericalRecodeDialog* numerical(const std::string& table) {
        return ui::open_numerical_recode(opener.get(), *services, KEY, put_entry(table), collect(), nullptr,
                                         status_line());
    }
    ui::TextRecodeDialog* text(const std::string& table) {
        return ui::open_text_recode(opener.get(), *services, KEY, put_entry(table), collect(), nullptr,
                                    status_line());
    }
    std::vector<ScriptedPrompter::Call> boxes(ScriptedPrompter::Kind kind) const {
        return prompter.calls_of(kind);
    }
    // A QPointer turns null when its object is destroyed, so this tells a deleted dialog from one
    // that is merely hidden.
    static bool gone(const QPointer<QWidget>& w) { return w.isNull(); }

    // The key serves three purposes: cabinet entry, suffix of the window titles, and the name
    // under which the presets of this table are filed.
    const std::string KEY = "Data > people";
    fs::path dir;
    // The core gets the address of this member, so it has to outlive the core; TearDown resets the
    // core while the members still exist.
    ScriptedPrompter prompter;
    // Tests go on scripting replies and reading recorded calls through this pointer after it was
    // swapped into the brain.
    std::shared_ptr<fakes::ScriptedRouter> router = std::make_shared<fakes::ScriptedRouter>();
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<QWidget> opener;
    std::vector<orvex::Table> applied;
    std::vector<std::string> statuses;
};

// ---- the save path --------------------------------------------------------------------------

// The chosen name gets the extension when it has none; a file of that full name
// is replaced only when the user says so.
TEST(CompleteSavePath, AddsTheExtensionAndAsksBeforeReplacing) {
    const fs::path dir = ui_test::fresh_dir("complete_save_path");
    testkit::write_text(dir / "taken.json", "{}");
    const std::string base = dir.string() + "/";
    // The rows turn on the difference between a completed name and one given in full. "taken"
    // becomes "taken.json", which exists, so the question is asked and a no yields no path.
    // "taken.json" is accepted without a question, and "named.csv" keeps its own extension
    // although ".json" is the one passed in.
    struct Case {
        const char* chosen;          // empty: the dialog was cancelled
        std::optional<bool> answer;  // the replace question's answer; none: not asked
        std::optional<std::string> expected;
    } cases[] = {
        {"", std::nullopt, std::nullopt},
        {"free", std::nullopt, base + "free.json"},
        {"named.csv", std::nullopt, base + "named.csv"},
        {"taken.json", std::nullopt, base + "taken.json"},
        {"taken", true, base + "taken.json"},
        {"taken", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chosen) + (c.answer ? (*c.answer ? " yes" : " no") : ""));
        ScriptedPrompter prompter;
        // An answer is queued just for the rows that expect a question; the count below then
        // catches both a question too many and one too few.
        if (c.answer) prompter.answer(*c.answer);
        // A cancelled dialog has to arrive as an empty string; joining it with the base would turn
        // it into the path of the directory.
        const std::string chosen = *c.chosen ? base + c.chosen : std::string();
        EXPECT_EQ(ui::complete_save_path(prompter, "Export mapping", chosen, ".json"), c.expected);
        const auto asked = prompter.calls_of(ScriptedPrompter::Kind::Question);
        // This has to be an ASSERT, because the next lines index into the list and an empty one
        // must end the test here.
        ASSERT_EQ(asked.size(), c.answer ? 1u : 0u);
        if (c.answer) {
            EXPECT_EQ(asked[0].title, "Export mapping");
            EXPECT_EQ(asked[0].message, "taken.json already exists.\nDo you want to replace it?");
        }
    }
}

// ---- numerical recode ---------------------------------------------------------------------

TEST_F(RecodeDialogsFixture, NumericalRecodeFromTheEntryPointHandsBackTheTable) {
    auto* dialog = numerical("name|score|price\nAnn|1|2.5\nBob|5|\nCy|3|100");
    QPointer<QWidget> guard(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Numerical Recode: Data > people"));
    ASSERT_EQ(dialog->col_configs.size(), 2u);  // only the numeric columns
    EXPECT_EQ(dialog->col_configs[0].first, "score");
    // The price column holds 2.5 and 100 with Bob's cell empty: the missing share is 1 of 3, or
    // 33.3%, and the scale runs over the two present values.
    EXPECT_EQ(dialog->col_configs[1].second.info->text(),
              QString::fromUtf8("Scale: 2.5 \xE2\x80\x93 100 | Missing: 33.3%"));
    EXPECT_EQ(dialog->global_model->currentText(), QStringLiteral("model-a"));
    EXPECT_EQ(dialog->footer.log->toPlainText(), QStringLiteral("Numerical recode log..."));

    // The model box of this row stays unticked, so the recode is worked out without the router,
    // which the empty call list confirms further down.
    dialog->col_configs[0].second.selected->setChecked(true);
    dialog->run_button->click();
    ASSERT_TRUE(wait_for([&] { return !applied.empty(); }));
    // Scores 1, 5 and 3 become Low, High and Medium in a new column appended at the end. The price
    // column was not selected and keeps its values, but 100 is written as 100.0 because it shares
    // a column with 2.5, and Bob's gap stays empty.
    EXPECT_EQ(table_text(applied[0]),
              "name|score|price|score_desc\nAnn|1|2.5|Low\nBob|5||High\nCy|3|100.0|Medium\n");
    EXPECT_EQ(statuses, std::vector<std::string>{"Numerical recode applied."});
    // A run that succeeds closes the dialog by itself, which is why no close call follows; the
    // window geometry is read from the file after that.
    ASSERT_TRUE(wait_for([&] { return gone(guard); }));
    EXPECT_TRUE(router->generate_calls().empty());
    // The cabinet entry is the opener's business.
    EXPECT_NE(services->cabinet().get(KEY)->find("SourcePath"), std::string::npos);
    auto geometry = core::_load_dialog_geometry("numerical_recode", (dir / "dialog_geometry.json").string());
    ASSERT_TRUE(geometry);
    // The bound ties in with loading: a stored width of 399 is turned down at the next opening, so
    // a width below 400 would be of no use in the file.
    EXPECT_GE(geometry->width, 400);
}

TEST_F(RecodeDialogsFixture, NumericalRecodeBoxesAndErrorsHandNothingBack) {
    auto* dialog = numerical("a|b\n1|4\n2|4");
    dialog->start_process();
    ASSERT_EQ(boxes(ScriptedPrompter::Kind::Info).size(), 1u);
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info)[0].message, "Select at least one column.");
    EXPECT_FALSE(dialog->running());

    // Column b holds the value 4 twice and its recode fails. One failed column discards the whole
    // run: nothing is handed back, not even for column a, and the dialog stays open with Run
    // enabled for another try.
    dialog->_select_all();
    dialog->start_process();
    ASSERT_TRUE(wait_for([&] { return !boxes(ScriptedPrompter::Kind::Error).empty(); }));
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Error)[0].title, "Error");
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Error)[0].message, "Recode failed for column 'b'.");
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Error"));
    EXPECT_TRUE(dialog->run_button->isEnabled());
    EXPECT_FALSE(dialog->cancel_button->isEnabled());
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(dialog->footer.log->toPlainText().contains(QStringLiteral("Recoding column: b")));
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, NumericalCancelDuringAModelCallStopsBeforeTheNextColumn) {
    auto* dialog = numerical("a|b|c\n1|1|1\n5|5|5");
    // With the model box ticked a column needs a model call, so the number of recorded calls shows
    // how many columns were begun.
    for (auto& [name, row] : dialog->col_configs) {
        row.selected->setChecked(true);
        row.llm->setChecked(true);
    }
    dialog->col_configs[2].second.model->setCurrentText(QStringLiteral("model-b"));
    dialog->global_model->setCurrentText(QStringLiteral("model-b"));
    // One reply is enough for three columns: the held call finishes with it after the release, and
    // the cancellation stops the run before another column asks.
    router->push_reply("{\"bins\": [-inf, 3, inf], \"labels\": [\"L\", \"H\"]}");
    // The hold comes before the start, so the call cannot slip through. Waiting for the first call
    // then makes sure that the cancel request arrives while the model is being asked and not
    // before the run got there.
    router->hold();
    dialog->start_process();
    router->wait_for_calls(1);
    dialog->request_cancel();
    // Cancelling is a request and has two stages: this text stands while the call is still out,
    // and "Cancelled" follows once the worker has come back from it.
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Cancelling..."));
    router->release();
    ASSERT_TRUE(wait_for([&] { return dialog->footer.status->text() == QStringLiteral("Cancelled"); }));
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(statuses.empty());
    ASSERT_EQ(router->generate_calls().size(), 1u);
    // Run wrote the Global Model into the shared analyst and the run used it.
    EXPECT_EQ(router->generate_calls()[0].model, "model-b");
    EXPECT_TRUE(dialog->run_button->isEnabled());
    dialog->close_animate();
}

// The dialog still opens for such a table, with a label in no_columns and a null run_button, so
// code that uses the button has to allow for null.
TEST_F(RecodeDialogsFixture, NumericalWithoutNumericColumnsHasNoRunButton) {
    auto* dialog = numerical("name|city\nAnn|Oslo");
    ASSERT_TRUE(dialog->no_columns);
    EXPECT_EQ(dialog->no_columns->text(), QStringLiteral("No numeric columns in this table."));
    EXPECT_EQ(dialog->run_button, nullptr);
    EXPECT_TRUE(dialog->col_configs.empty());
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, SavedGeometryAppliedUnlessTooSmallAndNeverWrittenOverANonObject) {
    const fs::path file = dir / "dialog_geometry.json";
    // The width of 399 alone rules the record out, and the stored height is not taken separately.
    // The height equals the default one, so the width is what shows that the default size of 760 x
    // 720 was used.
    testkit::write_text(file, R"({"numerical_recode": {"x": 5, "y": 6, "width": 399, "height": 720}})");
    auto* small = numerical("a\n1\n2");
    // boundedTo() takes the smaller value in each dimension, so the expectation also holds on a
    // screen that is narrower or lower than the default size.
    EXPECT_EQ(small->size(), QSize(760, 720).boundedTo(small->screen()->availableGeometry().size()));
    small->close_animate();
    // Gives the first dialog time to finish closing before the file is rewritten, so that a late
    // geometry save from it cannot land in the new content.
    QTest::qWait(60);

    // This is valid JSON but not an object. The dialog has to open all the same, and closing it
    // must leave the file as it was instead of replacing it with a new object.
    testkit::write_text(file, "[1, 2]");
    auto* dialog = numerical("a\n1\n2");
    dialog->close_animate();
    QTest::qWait(60);
    EXPECT_EQ(read(file), "[1, 2]");
}

// ---- text recode ----------------------------------------------------------------------------

std::string seventy_five() {
    // Builds 76 rows: v00 to v74 with their numbers, then a last row whose code is missing. The
    // two-digit padding makes text order equal to number order, so replies can be scripted by
    // index, and 75 values make batches of 30, 30 and 15.
    std::string text = "code|n\n";
    for (int i = 0; i < 75; ++i) {
        char v[8];
        std::snprintf(v, sizeof v, "v%02d", i);
        text += std::string(v) + "|" + std::to_string(i) + "\n";
    }
    return text + "|75";
}

// Reads the number that follows the phrase in the prompt; 18 is the length of the phrase with its
// trailing space, and stoul stops at the first character that is not a digit. The phrase and the
// 18 must change together with the wording of the prompt.
size_t batch_size(const fakes::ScriptedRouter::GenerateCall& call) {
    const std::string prompt = call.prompt_text();
    const size_t at = prompt.find("following list of ");
    return std::stoul(prompt.substr(at + 18));
}

TEST_F(RecodeDialogsFixture, TextRecodeRunsBatchesAndHandsBackTheTable) {
    // The dialog closes itself after the hand-back: its log is read there, while it exists.
    ui::TextRecodeDialog* dialog = nullptr;
    QString log_at_hand_back;
    // The callback captures the dialog pointer by reference, because the pointer has no value
    // until this call returns. By the time a run hands back a table it has been assigned.
    dialog = ui::open_text_recode(
        opener.get(), *services, KEY, put_entry(seventy_five()),
        [&](orvex::Table t) {
            log_at_hand_back = dialog->footer.log->toPlainText();
            applied.push_back(std::move(t));
        },
        nullptr, status_line());
    QPointer<QWidget> guard(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Text Recode: Data > people"));
    ASSERT_EQ(dialog->col_configs.size(), 1u);
    auto& row = dialog->col_configs[0].second;
    // One missing cell in 76 rows gives 1.3%; the missing cell is not counted among the 75
    // distinct values.
    EXPECT_EQ(row.info->text(), QStringLiteral("Unique: 75 | Missing: 1.3%"));
    row.selected->click();  // by hand: the goal box grows
    EXPECT_EQ(row.goal->height(), ui::GOAL_EXPANDED_HEIGHT);
    row.goal->setPlainText(QStringLiteral("Upper case"));
    // The ranges follow the default batch size. Every reply needs as many items as its batch has
    // values, in the same order, since answers are matched to values by position.
    for (auto [from, to] : {std::pair{0, 30}, std::pair{30, 60}, std::pair{60, 75}}) {
        support::json reply = support::json::array();
        for (int i = from; i < to; ++i) {
            char v[8];
            std::snprintf(v, sizeof v, "V%02d", i);
            reply.push_back(v);
        }
        router->push_reply(reply.dump());
    }
    dialog->run_button->click();
    ASSERT_TRUE(wait_for([&] { return !applied.empty(); }));
    auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(batch_size(calls[0]), 30u);
    EXPECT_EQ(batch_size(calls[1]), 30u);
    EXPECT_EQ(batch_size(calls[2]), 15u);
    EXPECT_EQ(calls[0].model, "model-a");
    EXPECT_EQ(statuses, std::vector<std::string>{"Text recode applied."});
    // The missing cell stays missing.
    EXPECT_TRUE(table_text(applied[0]).ends_with("V74|74\n|75\n"));
    EXPECT_TRUE(log_at_hand_back.contains(QStringLiteral("Transforming code: Batch 3")));
    ASSERT_TRUE(wait_for([&] { return gone(guard); }));
}

TEST_F(RecodeDialogsFixture, TextRecodeChecksGoalsAndSelectionBeforeRunning) {
    auto* dialog = text("a|b\nx|y");
    dialog->start_process();
    // Neither column has a goal, but the message names b alone: a goal is demanded for selected
    // columns. The first start, with nothing selected, gave the other message.
    dialog->col_configs[1].second.selected->setChecked(true);
    dialog->start_process();
    auto info = boxes(ScriptedPrompter::Kind::Info);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].message, "Select at least one column.");
    EXPECT_EQ(info[1].message, "Enter Goal/Instruction for column 'b' first.");
    EXPECT_FALSE(dialog->running());
    EXPECT_TRUE(router->generate_calls().empty());
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, ReviewedMappingIsAppliedWithTheNoReviewResult) {
    auto* dialog = text("city|state\nnyc|ny\nla|ca\nnyc|ca");
    auto& city = dialog->col_configs[0].second;
    auto& state = dialog->col_configs[1].second;
    city.selected->setChecked(true);
    city.goal->setPlainText(QStringLiteral("Full names"));
    state.selected->setChecked(true);
    state.goal->setPlainText(QStringLiteral("Upper"));
    state.review->setChecked(true);
    // Distinct values go to the model in sorted order and not in table order, so the reply starts
    // with the answer for la although nyc is in the first row.
    router->push_reply("[\"Los Angeles\", \"New York\"]");  // city: la, nyc
    router->push_reply("[\"CA\", \"NY\"]");                 // state: ca, ny
    dialog->start_process();
    ASSERT_TRUE(wait_for([&] { return dialog->review_windows().size() == 1; }));
    // The review window can appear before the run has ended, so both conditions are awaited before
    // the status text is read.
    ASSERT_TRUE(wait_for([&] { return !dialog->running(); }));
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Ready (review windows may still be open)."));
    EXPECT_TRUE(applied.empty());  // the no-review result waits for the first applied mapping

    auto* review = dialog->review_windows()[0];
    EXPECT_EQ(review->windowTitle(), QStringLiteral("Review mapping: state"));
    ASSERT_EQ(review->row_entries.size(), 2u);
    EXPECT_EQ(review->row_labels[0]->text(), QStringLiteral("ca"));
    // The spaces around the entry are trimmed when the mapping is applied. The value ca occurs in
    // the second and third rows and both become California, while ny keeps the model's NY.
    review->row_entries[0]->setText(QStringLiteral("  California  "));
    review->find_button(QStringLiteral("Apply to table"))->click();
    // No wait is needed here, because Apply hands the table back within the click. That one
    // hand-back holds the city column mapped without review as well as the state column edited
    // here.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(table_text(applied[0]),
              "city|state\nNew York|NY\nLos Angeles|California\nNew York|California\n");
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Applied mapping for 'state'."));
    // The run added no status line of its own while its result was waiting, so the line for the
    // applied mapping is the only one.
    EXPECT_EQ(statuses, std::vector<std::string>{"Applied mapping for 'state'."});
    ASSERT_TRUE(wait_for([&] { return dialog->review_windows().empty(); }));
    // Applying a mapping closes the review window but leaves the dialog open, unlike a clean run
    // without review, which closes it.
    EXPECT_FALSE(dialog->closing());
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, ClosingAReviewWindowWithoutApplyHandsNothingBack) {
    auto* dialog = text("a\nx\ny");
    auto& row = dialog->col_configs[0].second;
    row.selected->setChecked(true);
    row.goal->setPlainText(QStringLiteral("g"));
    row.review->setChecked(true);
    dialog->start_process();
    ASSERT_TRUE(wait_for([&] { return dialog->review_windows().size() == 1 && !dialog->running(); }));
    dialog->review_windows()[0]->find_button(QStringLiteral("Close"))->click();
    ASSERT_TRUE(wait_for([&] { return dialog->review_windows().empty(); }));
    EXPECT_TRUE(applied.empty());
    dialog->close_animate();
}

// Holds the n-th generate call until opened; the others pass straight to the script.
class GateRouter : public orvex::ModelRouter {
  public:
    // The position counts from 1, so a value of 3 holds the third generate call. Embedding calls
    // are not counted.
    GateRouter(std::shared_ptr<fakes::ScriptedRouter> inner, size_t gate_at)
        : inner(std::move(inner)), gate_at(gate_at) {}
    orvex::ModelReply generate(
        const std::string& model, const orvex::genai::Contents& contents,
        const std::optional<orvex::genai::GenerateContentConfig>& config) const override {
        // The counter and both flags are read and written under this lock, as the call comes from
        // a worker while the test thread waits or releases.
        std::unique_lock lock(mutex);
        if (++count == gate_at) {
            reached = true;
            changed.notify_all();
            // The predicate covers spurious wake-ups and also an early release: if the gate is
            // already open when the call arrives, it passes without blocking.
            changed.wait(lock, [&] { return open; });
        }
        // Unlocked before the call is passed on, so the inner router does not run under this
        // mutex. A held call therefore reaches the inner router's list of calls after the release
        // and not before.
        lock.unlock();
        return inner->generate(model, contents, config);
    }
    orvex::genai::Result<std::vector<orvex::genai::Embedding>> embed(
        const std::string& model, const std::vector<std::string>& texts) const override {
        return inner->embed(model, texts);
    }
    std::shared_ptr<const orvex::genai::VertexClient> cloud_client() const override { return nullptr; }
    // The flag is never cleared, so this returns at once when the call has already arrived.
    void wait_until_reached() const {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reached; });
    }
    void release() const {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

  private:
    std::shared_ptr<fakes::ScriptedRouter> inner;
    size_t gate_at;
    // The router interface declares generate() const, so the state that the gate changes has to be
    // mutable.
    mutable std::mutex mutex;
    // One condition variable serves two kinds of waiter, the held call and wait_until_reached().
    // That is why notify_all is used: notify_one could wake the waiter whose condition is still
    // false.
    mutable std::condition_variable changed;
    mutable size_t count = 0;
    mutable bool reached = false;
    mutable bool open = false;
};

TEST_F(RecodeDialogsFixture, TextCancelDuringTheThirdBatchHandsNothingBack) {
    auto gate = std::make_shared<GateRouter>(router, 3);
    // The gate takes the fixture router's place in the brain and forwards to it, so calls are
    // still recorded in router.
    services->brain().router.swap(gate);
    auto* dialog = text(seventy_five());
    auto& row = dialog->col_configs[0].second;
    row.selected->setChecked(true);
    row.goal->setPlainText(QStringLiteral("g"));
    dialog->start_process();
    gate->wait_until_reached();
    dialog->request_cancel();
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Cancelling..."));
    // TearDown releases the fixture's router and knows nothing of the gate, so the gate has to be
    // opened here. The check before it is an EXPECT, which does not leave the test early and so
    // cannot skip this line.
    gate->release();
    ASSERT_TRUE(wait_for([&] { return dialog->footer.status->text() == QStringLiteral("Cancelled"); }));
    EXPECT_EQ(router->generate_calls().size(), 3u);  // the call under way completes
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(dialog->run_button->isEnabled());
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, TextRecodeSaysHowManyBatchesFailedAndShowsNoSuccess) {
    auto* dialog = text(seventy_five());
    auto& row = dialog->col_configs[0].second;
    row.selected->click();
    row.goal->setPlainText(QStringLiteral("Upper case"));
    // A sentence instead of a JSON list makes a batch fail. The 75 values need three batches, so
    // with three such replies the whole column goes unmapped.
    for (int batch = 0; batch < 3; ++batch) router->push_reply("Sure! I upper-cased them all for you.");
    dialog->run_button->click();
    ASSERT_TRUE(wait_for([&] { return !applied.empty(); }));
    const std::string failed =
        "3 of 3 batch(es) failed (the model's answer was not a JSON list); their values were left unchanged.";
    // Failed batches do not stop the hand-back: the table still arrives, with v74 in lower case as
    // it was, and the failure is told in a warning, the status line and the log.
    EXPECT_TRUE(table_text(applied[0]).ends_with("v74|74\n|75\n")) << "the fallback stays";
    EXPECT_EQ(statuses, std::vector<std::string>{"Text recode: " + failed}) << "and no success line";
    const auto warnings = boxes(ScriptedPrompter::Kind::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, failed);
    // The dialog stays open with the reason in its status line and log.
    EXPECT_EQ(dialog->footer.status->text().toStdString(), failed);
    EXPECT_TRUE(dialog->footer.log->toPlainText().contains(QString::fromStdString(failed)));
    EXPECT_TRUE(dialog->run_button->isEnabled());

    // The test window shows the reason and no output for the values never mapped.
    row.batch->setText(QStringLiteral("2"));
    router->push_reply("These look fine to me.");
    row.test->click();
    ASSERT_TRUE(wait_for([&] { return dialog->test_windows().size() == 1; }));
    // "(none)" stands for a value that got no answer because the whole reply was unusable. A list
    // that is merely too short gives "Error" for the values left over, as the next test shows.
    EXPECT_EQ(dialog->test_windows()[0]->findChild<QPlainTextEdit*>()->toPlainText().toStdString(),
              "Error: the model's answer was not a JSON list\n\nInput -> Output\n" + std::string(40, '-') +
                  "\n'v00' -> '(none)'\n'v01' -> '(none)'");
    QPointer<QWidget> guard(dialog);
    dialog->close_animate();
    ASSERT_TRUE(wait_for([&] { return gone(guard); }));
}

TEST_F(RecodeDialogsFixture, TestButtonSamplesOneBatchAndShowsTheReply) {
    auto* dialog = text("c\nb\na\n N/A\nc\n");
    auto& row = dialog->col_configs[0].second;
    row.test->click();
    ASSERT_EQ(boxes(ScriptedPrompter::Kind::Info).size(), 1u);
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info)[0].message,
              "Enter Goal/Instruction for this column first.");

    row.goal->setPlainText(QStringLiteral("Upper"));
    row.batch->setText(QStringLiteral("2"));
    // The sample is the first two values in sorted order after skipping, a and b, so c is left
    // out. The cell " N/A" is not in it either, although it starts with a space and the anchored
    // pattern has none.
    row.skip->setText(QStringLiteral("^N/A$"));
    // The list has one item for two values: a gets "A", and b, which has no counterpart, is shown
    // as "Error".
    router->push_reply("[\"A\"]");
    row.test->click();
    // The text is set within the click, before the reply can be handled on this thread, so it can
    // be read without waiting.
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Testing 'c' (1 batch of 2)..."));
    ASSERT_TRUE(wait_for([&] { return dialog->test_windows().size() == 1; }));
    auto* window = dialog->test_windows()[0];
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Test result: c"));
    EXPECT_EQ(
        window->findChild<QPlainTextEdit*>()->toPlainText(),
        QString::fromStdString("Input -> Output\n" + std::string(40, '-') + "\n'a' -> 'A'\n'b' -> 'Error'"));
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Ready"));

    // The pattern "." matches any value with at least one character, so nothing is left to send
    // and the test ends with a message box.
    row.skip->setText(QStringLiteral("."));
    row.test->click();
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info).back().message,
              "No values to test (all skipped or empty).");
    // The dialog closes its test windows with itself.
    QPointer<QWidget> result_window(window), guard(dialog);
    dialog->close_animate();
    ASSERT_TRUE(wait_for([&] { return gone(result_window) && gone(guard); }));
}

TEST_F(RecodeDialogsFixture, InstructionBuilderReplacesTheGoalUndoably) {
    auto* dialog = text("c\nx");
    auto& row = dialog->col_configs[0].second;
    row.ai_helper->click();
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info).back().message,
              "Enter a Goal in this column first, then click AI helper.");
    row.goal->setPlainText(QStringLiteral("make it tidy"));
    router->push_reply("Tidy every value.");
    row.ai_helper->click();
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Building instruction for 'c'..."));
    ASSERT_TRUE(wait_for([&] { return row.goal->toPlainText() == QStringLiteral("Tidy every value."); }));
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Ready"));
    // setPlainText() clears the undo history of the editor, so a single undo gets back to the
    // typed goal only if the model's text was put in as an ordinary edit. Replacing the goal
    // through setPlainText() in the dialog would break this.
    row.goal->undo();
    EXPECT_EQ(row.goal->toPlainText(), QStringLiteral("make it tidy"));
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, CopyUniquesPutsTheDistinctValuesOnTheClipboard) {
    auto* dialog = text("c\nb\na\nb\n");
    dialog->col_configs[0].second.copy->click();
    // The column holds b, a, b: the repeat is dropped, the rest is sorted, and no line break
    // follows the last value.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("a\nb"));
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Copied 2 uniques for 'c'."));
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, PresetsLoadAtOpeningAndSaveFromTheButtons) {
    // The file has a record for this table and one for another, and the record for this table
    // covers just column b. That lets the test check both loading and that saving keeps foreign
    // records.
    const fs::path file = dir / "text_recode_presets.json";
    testkit::write_text(
        file,
        R"({"Data > people": {"global_model": "model-b", "columns": {"b": {"selected": true, "batch": 50, "goal": "Tidy", "review": true}}}, "other": {"x": 1}})");
    auto* dialog = text("a|b\nx|y");
    auto& b = dialog->col_configs[1].second;
    EXPECT_TRUE(b.selected->isChecked());
    EXPECT_EQ(b.batch->text(), QStringLiteral("50"));
    EXPECT_EQ(b.goal->toPlainText(), QStringLiteral("Tidy"));
    EXPECT_TRUE(b.review->isChecked());
    // The column was selected by the preset and not by a click, so its goal box stays collapsed.
    EXPECT_EQ(b.goal->height(), ui::GOAL_COLLAPSED_HEIGHT);
    EXPECT_EQ(dialog->global_model->currentText(), QStringLiteral("model-b"));

    b.save->click();
    EXPECT_EQ(dialog->footer.status->text(), QStringLiteral("Saved preset for 'b'."));
    // Stores a mapping inside the preset record of column b, so that the column save below has
    // something to drop.
    ASSERT_TRUE(dialog->_save_mapping_to_presets("b", {{"y", "Y"}}));
    EXPECT_EQ(dialog->_load_mapping_from_presets("b"), (core::TextMapping{{"y", "Y"}}));
    b.save->click();  // a column save drops its saved mapping
    EXPECT_EQ(dialog->_load_mapping_from_presets("b"), std::nullopt);

    const auto saved = support::parse_json(read(file));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["other"], support::json::parse(R"({"x": 1})"));
    // The batch was read as the number 50 and is written back as the text of its field. Both forms
    // occur in preset files, so loading has to accept both.
    EXPECT_EQ((*saved)["Data > people"]["columns"]["b"]["batch"], "50");

    // Saving works on the content already in the file. When that is not an object, the save
    // reports an error and leaves the file alone, since overwriting would lose what is there.
    testkit::write_text(file, "[\"not an object\"]");
    dialog->_save_presets_global();
    ASSERT_FALSE(boxes(ScriptedPrompter::Kind::Error).empty());
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Error).back().title, "Save preset");
    EXPECT_EQ(read(file), "[\"not an object\"]");
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, SavedMappingOverridesTheModelInTheReviewWindow) {
    auto* dialog = text("c\nx\ny");
    // The two mappings overlap in x alone. The saved value wins for x, y keeps the model's answer,
    // and "gone" is dropped because the model's mapping has no such key.
    ASSERT_TRUE(dialog->_save_mapping_to_presets("c", {{"x", "Saved X"}, {"gone", "ignored"}}));
    dialog->_open_mapping_review("c", {{"x", "model X"}, {"y", "model Y"}});
    ASSERT_EQ(dialog->review_windows().size(), 1u);
    auto* review = dialog->review_windows()[0];
    EXPECT_EQ(review->_get_mapping(), (core::TextMapping{{"x", "Saved X"}, {"y", "model Y"}}));
    dialog->_open_mapping_review("c", {});  // an empty mapping opens nothing
    EXPECT_EQ(dialog->review_windows().size(), 1u);
    // The dialog closes its review windows with itself.
    QPointer<QWidget> review_window(review), guard(dialog);
    dialog->close_animate();
    ASSERT_TRUE(wait_for([&] { return gone(review_window) && gone(guard); }));
}

TEST_F(RecodeDialogsFixture, ReviewWindowFormsExportAndImport) {
    auto* dialog = text("c\nx");
    std::string save_path, open_path;
    // The accessor returns a const reference, so the cast is what allows the file dialogs to be
    // replaced. The lambdas capture the two path variables by reference: assigning to one of them
    // decides what the next file question answers.
    auto hooks = const_cast<ui::RecodeDialogHooks*>(&dialog->dialog_hooks());
    hooks->ask_save_path = [&](const std::string&, const std::string&, const std::vector<core::FileType>&) {
        return std::optional<std::string>(save_path);
    };
    hooks->ask_open_path = [&](const std::string&, const std::vector<core::FileType>&) {
        return std::optional<std::string>(open_path);
    };
    orvex::ValueMap five_hundred, five_hundred_one;
    // The names run from v1000 to v1499, all with four digits, so sorted order equals number order
    // and row 0 is v1000. The 500 entries still get editable rows; one more switches the window to
    // the large form, which has none.
    for (int i = 0; i < 500; ++i) five_hundred["v" + std::to_string(1000 + i)] = "n";
    five_hundred_one = five_hundred;
    five_hundred_one["w"] = "n";
    dialog->_open_mapping_review("c", five_hundred);
    dialog->_open_mapping_review("c", five_hundred_one);
    auto windows = dialog->review_windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0]->row_entries.size(), 500u);
    EXPECT_TRUE(windows[1]->row_entries.empty());
    EXPECT_TRUE(windows[1]->find_button(QStringLiteral("Import... (overwrites)")));

    // Export to a name in capitals: the CSV form.
    save_path = (dir / "MAP.CSV").string();
    windows[0]->row_entries[0]->setText(QStringLiteral("first"));
    windows[0]->_export();
    // The extension picks the form regardless of case. The CSV has a header and CRLF line ends,
    // and it takes the edited text of the first row, not the value the window was opened with.
    EXPECT_TRUE(read(save_path).starts_with("original,new\r\nv1000,first\r\nv1001,n\r\n"));
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info).back().message, "Mapping exported.");

    // Editable form: only rows named in the file change.
    open_path = (dir / "in.json").string();
    // The same file serves both forms. With editable rows "unknown" has no row and is ignored; in
    // the large form it is taken over, which leaves two entries.
    testkit::write_text(open_path, R"({"v1001": "second", "unknown": "x"})");
    windows[0]->_import();
    EXPECT_EQ(windows[0]->row_entries[1]->text(), QStringLiteral("second"));
    EXPECT_EQ(windows[0]->row_entries[0]->text(), QStringLiteral("first"));
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info).back().message, core::REVIEW_IMPORTED_ROWS);

    // Large form: the file's mapping replaces the window's.
    windows[1]->_import();
    EXPECT_EQ(windows[1]->_get_mapping(), (core::TextMapping{{"v1001", "second"}, {"unknown", "x"}}));
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info).back().message, core::REVIEW_IMPORTED_LARGE);

    // An array is not a mapping, so the import is refused with an error box and the two entries
    // from the import before stay in place.
    testkit::write_text(open_path, "[1]");
    windows[1]->_import();
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Error).back().title, "Import");
    EXPECT_EQ(windows[1]->_get_mapping().size(), 2u);

    windows[1]->_save_to_presets();
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info).back().message, core::REVIEW_SAVED);
    EXPECT_EQ(dialog->_load_mapping_from_presets("c")->size(), 2u);
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, ReviewOnlyRunsHandBackEveryAppliedMappingAndStartAfresh) {
    auto* dialog = text("a|b\nx|p\ny|q");
    for (auto& [name, row] : dialog->col_configs) {
        row.selected->setChecked(true);
        row.goal->setPlainText(QStringLiteral("g"));
        row.review->setChecked(true);
    }
    router->push_reply("[\"X\", \"Y\"]");
    router->push_reply("[\"P\", \"Q\"]");
    dialog->start_process();
    ASSERT_TRUE(wait_for([&] { return dialog->review_windows().size() == 2 && !dialog->running(); }));
    // The list is copied before anything is applied, because an applied window leaves the dialog's
    // own list and would shift the index of the other.
    const auto windows = dialog->review_windows();
    windows[0]->_apply();
    windows[1]->_apply();
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(table_text(applied[0]), "a|b\nX|p\nY|q\n");
    // Mappings applied after the same run add up: the second hand-back holds column a as already
    // mapped together with column b.
    EXPECT_EQ(table_text(applied[1]), "a|b\nX|P\nY|Q\n");

    // A second run starts from the table as opened: the applied mappings are not in it.
    dialog->col_configs[1].second.selected->setChecked(false);
    // With b deselected one reply is enough. The result has p and q in lower case, which shows
    // that P and Q from the first run were not carried over.
    router->push_reply("[\"1\", \"2\"]");
    dialog->start_process();
    ASSERT_TRUE(wait_for([&] { return dialog->review_windows().size() == 1 && !dialog->running(); }));
    dialog->review_windows()[0]->_apply();
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(table_text(applied[2]), "a|b\n1|p\n2|q\n");
    EXPECT_EQ(dialog->current_content(), orvex::TableProcessor::_df_to_content(applied[2], KEY));
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, TestOfAFailingModelSaysWhyAndMapsNothing) {
    auto* dialog = text("c\nb\na");
    auto& row = dialog->col_configs[0].second;
    row.goal->setPlainText(QStringLiteral("g"));
    row.model->setCurrentText(QStringLiteral("model-b"));
    // The call itself fails here, unlike a reply that cannot be read. The text of the failure has
    // to reach the user, and both values are listed without an output.
    router->push_failure("503 Service Unavailable. busy");
    row.test->click();
    ASSERT_TRUE(wait_for([&] { return dialog->test_windows().size() == 1; }));
    const std::string shown =
        dialog->test_windows()[0]->findChild<QPlainTextEdit*>()->toPlainText().toStdString();
    EXPECT_TRUE(shown.starts_with("Error: ")) << shown;
    EXPECT_NE(shown.find("503 Service Unavailable. busy"), std::string::npos) << shown;
    EXPECT_TRUE(
        shown.ends_with("Input -> Output\n" + std::string(40, '-') + "\n'a' -> '(none)'\n'b' -> '(none)'"))
        << shown;
    ASSERT_EQ(router->generate_calls().size(), 1u);
    EXPECT_EQ(router->generate_calls()[0].model, "model-b");  // the column's own model
    dialog->close_animate();
}

TEST_F(RecodeDialogsFixture, TextGeometryFollowsMovesAndComesBack) {
    const fs::path file = dir / "dialog_geometry.json";
    auto* dialog = text("c\nx");
    const QRect available = dialog->screen()->availableGeometry();
    // Waits until the dialog is shown and lies within the screen, so that the position it is moved
    // from is a settled one.
    ASSERT_TRUE(wait_for([&] { return dialog->isVisible() && available.contains(dialog->frameGeometry()); }));
    dialog->move(dialog->x() + 7, dialog->y());
    const core::DialogGeometry moved = ui::geometry_of(*dialog);
    // The dialog is still open here: the geometry is stored as the window moves and not just on
    // closing. Polling the file allows for a delayed write.
    ASSERT_TRUE(wait_for([&] { return core::_load_dialog_geometry("text_recode", file.string()) == moved; }))
        << read(file) << " vs " << moved.x << "," << moved.y << " " << moved.width << "x" << moved.height;
    dialog->close_animate();
    QTest::qWait(60);

    auto* again = text("c\nx");
    EXPECT_EQ(again->pos(), QPoint(moved.x, moved.y));
    ASSERT_TRUE(wait_for([&] { return again->isVisible() && available.contains(again->frameGeometry()); }));
    EXPECT_EQ(again->size(), QSize(moved.width, moved.height));
    again->close_animate();
}

TEST_F(RecodeDialogsFixture, NumericalRunIsIgnoredWhileRunning) {
    auto* dialog = numerical("a\n1\n5");
    dialog->_select_all();
    dialog->col_configs[0].second.llm->setChecked(true);
    // The two bins meet at 3, so 1 falls into the first and gets L, and 5 falls into the second
    // and gets H.
    router->push_reply("{\"bins\": [-inf, 3, inf], \"labels\": [\"L\", \"H\"]}");
    router->hold();
    dialog->start_process();
    router->wait_for_calls(1);
    EXPECT_FALSE(dialog->run_button->isEnabled());
    EXPECT_TRUE(dialog->cancel_button->isEnabled());
    // Started while the first call is held. If this were not ignored, the router would record a
    // second call and the table could be handed back twice.
    dialog->start_process();
    router->release();
    ASSERT_TRUE(wait_for([&] { return applied.size() == 1; }));
    EXPECT_EQ(router->generate_calls().size(), 1u);
    EXPECT_EQ(table_text(applied[0]), "a|a_desc\n1|L\n5|H\n");
}

TEST_F(RecodeDialogsFixture, ClosingDuringARunHandsNothingBack) {
    auto* numeric = numerical("a|b\n1|1\n5|5");
    for (auto& [name, row] : numeric->col_configs) {
        row.selected->setChecked(true);
        row.llm->setChecked(true);
    }
    router->push_reply("{\"bins\": [-inf, 3, inf], \"labels\": [\"L\", \"H\"]}");
    router->hold();
    numeric->start_process();
    router->wait_for_calls(1);
    QPointer<QWidget> guard(numeric);
    numeric->close_animate();
    router->release();
    ASSERT_TRUE(wait_for([&] { return gone(guard); }));
    // The dialog is gone before the worker need be, so the count of calls is final once all tasks
    // have ended.
    services->tasks().wait_all();
    EXPECT_EQ(router->generate_calls().size(), 1u);  // the second column never starts

    auto* textual = text("a\nx\ny");
    auto& row = textual->col_configs[0].second;
    row.selected->setChecked(true);
    row.goal->setPlainText(QStringLiteral("g"));
    router->hold();
    textual->start_process();
    // The router's count goes on from the first half of the test, so waiting for 1 would return at
    // once, before the text run has made its call.
    router->wait_for_calls(2);  // the numerical run's call and this one
    guard = textual;
    textual->close_animate();
    router->release();
    ASSERT_TRUE(wait_for([&] { return gone(guard); }));
    services->tasks().wait_all();
    // Runs the event loop once more, so that a hand-back still queued by the worker would be
    // delivered before the vectors are checked.
    QTest::qWait(20);
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(statuses.empty());
}

TEST_F(RecodeDialogsFixture, TextWithoutTextColumnsHasNoRunButton) {
    auto* dialog = text("n|m\n1|2.5");
    ASSERT_TRUE(dialog->no_columns);
    EXPECT_EQ(dialog->no_columns->text(), QStringLiteral("No text/categorical columns in this table."));
    EXPECT_EQ(dialog->run_button, nullptr);
    EXPECT_EQ(dialog->footer.log->toPlainText(), QStringLiteral("Log..."));
    dialog->close_animate();
}

// The text dialog asks for 700 x 1300; on a smaller screen it takes the screen
// and Run stays inside the window.
TEST_F(RecodeDialogsFixture, DialogSizesAreClampedToTheScreen) {
    auto* dialog = text("a|b\nx|y");
    ASSERT_TRUE(wait_for([&] { return dialog->isVisible(); }));
    const QRect available = dialog->screen()->availableGeometry();
    EXPECT_LE(dialog->height(), available.height());
    // The minimum height has to fit as well, since a window cannot be made lower than its minimum.
    EXPECT_LE(dialog->minimumHeight(), available.height());
    ASSERT_TRUE(wait_for([&] { return available.contains(dialog->frameGeometry()); }))
        << dialog->frameGeometry().y() << " " << dialog->frameGeometry().height();
    // The button's position is relative to its parent, so it is translated into dialog coordinates
    // before the two rectangles are compared.
    const QRect run(dialog->run_button->mapTo(dialog, QPoint(0, 0)), dialog->run_button->size());
    EXPECT_TRUE(dialog->rect().contains(run));
    dialog->close_animate();
}

// ---- under a real display ---------------------------------------------------------------

void expect_buttons_reachable(QWidget& window) {
    const QRect available = window.screen()->availableGeometry();
    // It is enough if the window fits with its frame or without it.
    EXPECT_TRUE(available.contains(window.frameGeometry()) || available.contains(window.geometry()));
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        // findChildren() also goes down into windows that are children of this one, so buttons of
        // another window are left out, as are those hidden within this one.
        if (button->window() != &window || !button->isVisibleTo(&window)) continue;
        SCOPED_TRACE(button->text().toStdString());
        if (button->text() == QStringLiteral("Run") || button->text() == QStringLiteral("Cancel")) {
            const QRect in_window(button->mapTo(&window, QPoint(0, 0)), button->size());
            EXPECT_TRUE(window.rect().contains(in_window));
            // Lying inside the window is not enough, because a parent widget can still cut the
            // button off. The visible region equals the full rectangle only when nothing clips it.
            EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped";
        }
    }
}

TEST_F(RecodeDialogsFixture, Screenshots) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    // The theme is set on the application, so it is applied before the first dialog is opened.
    ui::apply_dark_theme(*qApp);
    auto* numeric = numerical("name|score|price|age\nAnn|1|2.5|34\nBob|5||41\nCy|3|100|");
    numeric->col_configs[0].second.selected->setChecked(true);
    numeric->col_configs[1].second.llm->setChecked(true);
    numeric->overrides->setText(QStringLiteral("0=None; -1=Missing"));
    ASSERT_TRUE(wait_for([&] { return numeric->isVisible(); }));
    numeric->raise();
    expect_buttons_reachable(*numeric);
    ui_test::save_screenshot(*numeric, "numerical_recode.png");
    numeric->close_animate();

    auto* textual = text("city|state|note\nnyc|ny|a\nla|ca|\nNew York|NY|b\n N/A|ca|c");
    auto& city = textual->col_configs[0].second;
    city.selected->click();
    city.goal->setPlainText(QStringLiteral("Standardise city names to their full official name."));
    textual->col_configs[1].second.review->setChecked(true);
    ASSERT_TRUE(wait_for([&] { return textual->isVisible(); }));
    textual->raise();
    expect_buttons_reachable(*textual);
    ui_test::save_screenshot(*textual, "text_recode.png");

    // Opens the review window directly with a ready mapping, so no model call is needed. The value
    // of 100 characters shows how the layout copes with a long entry.
    textual->_open_mapping_review(
        "city",
        {{"nyc", "New York"}, {"la", "Los Angeles"}, {" N/A", "Unknown"}, {std::string(100, 'x'), "long"}});
    auto* review = textual->review_windows()[0];
    ASSERT_TRUE(wait_for([&] { return review->isVisible(); }));
    review->raise();
    ui_test::save_screenshot(*review, "mapping_review.png");
    textual->close_animate();
}

}  // namespace
