#pragma once

#include "core/base/prompter.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// A Prompter that never blocks: it records every question and message and
// answers questions from a script (then with the default answer).
class ScriptedPrompter : public core::Prompter {
  public:
    enum class Kind { Question, OptOutQuestion, Info, Warning, Error };

    struct Call {
        Kind kind;
        std::string title;
        std::string message;
        core::OptOutQuestion opt_out = {};  // the whole question of an OptOutQuestion
    };

    // Queues the answers of the next questions, in order; opt_out is the
    // check box of an opt-out question (ignored by yes/no questions).
    void answer(bool yes, bool opt_out = false) {
        std::lock_guard lock(mutex);
        answers.push_back({yes, opt_out, false});
    }
    // Queues the third answer of the next opt-out question (its alternative
    // label: Save beside Discard and Cancel).
    void answer_alternative() {
        std::lock_guard lock(mutex);
        answers.push_back({false, false, true});
    }
    // Every yes/no question with exactly this message gets this answer, before
    // the queued ones (a question that may or may not come, as where a system
    // cannot run a sandbox).
    void answer_whenever(const std::string& message, bool yes) {
        std::lock_guard lock(mutex);
        standing[message] = yes;
    }
    void set_default_answer(bool yes) {
        std::lock_guard lock(mutex);
        default_answer = yes;
    }
    // Runs on every call, after it is recorded (e.g. to check the calling thread).
    void on_call(std::function<void(const Call&)> hook) {
        std::lock_guard lock(mutex);
        call_hook = std::move(hook);
    }

    bool ask_yes_no(const std::string& title, const std::string& message) override {
        if (const std::optional<bool> standing_reply = standing_answer(message)) {
            record({Kind::Question, title, message});
            return *standing_reply;
        }
        const core::OptOutAnswer reply = next_answer();
        record({Kind::Question, title, message});
        return reply.confirmed;
    }
    core::OptOutAnswer ask_with_opt_out(const core::OptOutQuestion& question) override {
        core::OptOutAnswer reply = next_answer();
        if (!reply.confirmed) reply.opt_out = false;
        // A question without a third answer cannot be given it.
        if (question.alternative_label.empty()) reply.alternative = false;
        record({Kind::OptOutQuestion, question.title, question.message, question});
        return reply;
    }
    void show_info(const std::string& title, const std::string& message) override {
        record({Kind::Info, title, message});
    }
    void show_warning(const std::string& title, const std::string& message) override {
        record({Kind::Warning, title, message});
    }
    void show_error(const std::string& title, const std::string& message) override {
        record({Kind::Error, title, message});
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex);
        return recorded;
    }
    std::vector<Call> calls_of(Kind kind) const {
        std::lock_guard lock(mutex);
        std::vector<Call> out;
        std::copy_if(recorded.begin(), recorded.end(), std::back_inserter(out),
                     [&](const Call& c) { return c.kind == kind; });
        return out;
    }
    size_t count() const {
        std::lock_guard lock(mutex);
        return recorded.size();
    }
    size_t unused_answers() const {
        std::lock_guard lock(mutex);
        return answers.size();
    }

  private:
    std::optional<bool> standing_answer(const std::string& message) {
        std::lock_guard lock(mutex);
        const auto it = standing.find(message);
        return it == standing.end() ? std::nullopt : std::optional<bool>(it->second);
    }
    core::OptOutAnswer next_answer() {
        std::lock_guard lock(mutex);
        if (answers.empty()) return {default_answer, false, false};
        const core::OptOutAnswer reply = answers.front();
        answers.pop_front();
        return reply;
    }
    void record(Call call) {
        std::function<void(const Call&)> hook;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(call);
            hook = call_hook;
        }
        if (hook) hook(call);
    }

    mutable std::mutex mutex;
    std::deque<core::OptOutAnswer> answers;
    std::map<std::string, bool> standing;
    bool default_answer = false;
    std::vector<Call> recorded;
    std::function<void(const Call&)> call_hook;
};

}  // namespace fakes
