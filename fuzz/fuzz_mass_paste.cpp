// libFuzzer target: the Mass Editor's paste of a task list as JSON from the
// clipboard (a model's answer, or anything the user copied), through the
// steps the wizard takes: the fence stripped, the objects and their field
// names read, the fields dialog's first choice, the tasks added to the list.
// The first input byte picks that choice's variations (no fields ticked, no
// anchor, a list whose first task is blank); the rest is the clipboard.
//
// Checked: a paste adds nothing exactly when it names a problem; it adds one
// task per object; each task survives the preset's JSON form, and the task
// table's CSV export reads back as the tasks.
#include "core/mass_editor/mass_edit_tasks.h"
#include "orvex_engine/data/csv_exchange.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace mass = core::mass_editor;

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_mass_paste: %s\n", what);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    const std::string_view clipboard(reinterpret_cast<const char*>(data) + 1, size - 1);

    const mass::PastedObjects read = mass::read_pasted_objects(clipboard);
    if (read.problem) {
        if (!read.objects.empty()) fail("objects and a problem");
        if (read.problem->text.empty()) fail("a problem without a text");
        return 0;
    }
    if (read.objects.empty()) fail("no objects and no problem");
    for (const auto& object : read.objects)
        if (!object.is_object()) fail("a pasted task that is no object");

    std::vector<mass::GuidanceField> fields;
    if (!(choice & 1))
        for (const auto& name : read.fields)
            if (mass::field_ticked_at_first(name))
                fields.push_back({name, mass::field_prefixed_at_first(name)});
    std::optional<std::string> anchor;
    if (!(choice & 2)) anchor = mass::first_anchor_field(read.fields);

    std::vector<mass::MassEditTask> tasks;
    if (choice & 4) tasks.push_back(mass::default_manual_task());
    if (choice & 8) tasks.push_back({"an earlier task"});
    const size_t before = tasks.size();
    const bool blank_first = (choice & 4) != 0;
    const size_t added = mass::add_pasted_tasks(tasks, read.objects, fields, anchor, "Edit");
    if (added != read.objects.size()) fail("not one task per object");
    if (tasks.size() != before + added - (blank_first ? 1 : 0))
        fail("the list did not grow by the tasks added");

    for (const auto& task : tasks) {
        const auto back = mass::task_from_json(mass::to_json(task));
        if (!back || !(*back == task)) fail("a task does not survive its JSON form");
    }
    (void)mass::task_list_preset("fuzz", mass::GLOBAL_MODEL, tasks);

    std::string error;
    const auto rows = orvex::read_csv(mass::export_tasks_csv(tasks), ',', &error);
    if (!rows) fail("the CSV export does not read");
    if (rows->size() != tasks.size() + 1) fail("the CSV export reads as another number of rows");
    for (size_t i = 0; i < tasks.size(); ++i) {
        const auto& t = tasks[i];
        const std::vector<std::string> want{t.guidance,       t.task_type,   t.model,       t.apply_method,
                                            t.target_headers, t.output_pane, t.anchor_quote};
        if ((*rows)[i + 1] != want) fail("a task reads back from the CSV export as another");
    }
    return 0;
}
