#include "orvex_engine/agents/data_analyst.h"

namespace orvex {

DataAnalyst::DataAnalyst(std::shared_ptr<const ModelRouter> router, std::optional<std::string> model_name)
    : router_(std::move(router)), model_name_(model_name.value_or("")) {}

std::string DataAnalyst::model_name() const {
    std::lock_guard lock(mutex);
    return model_name_;
}

void DataAnalyst::set_model_name(std::string name) {
    std::lock_guard lock(mutex);
    model_name_ = std::move(name);
}

std::string DataAnalyst::suggest_name(std::string_view) const {
    return "error_";
}
std::string DataAnalyst::suggest_headers(std::string_view) const {
    return "Error: Empty";
}
std::string DataAnalyst::improve_prompt(std::string_view, std::string_view) const {
    return "Error: ";
}
std::optional<support::json> DataAnalyst::generate_ordinal_scale(std::string_view,
                                                                 const std::map<std::string, double>&,
                                                                 std::string_view) const {
    return std::nullopt;
}
std::vector<support::json> DataAnalyst::batch_process_text_values(const std::vector<std::string>& values_list,
                                                                  std::string_view) const {
    return {values_list.begin(), values_list.end()};
}
std::string DataAnalyst::suggest_regex(std::string_view, std::string_view) const {
    return ".*";
}

std::string DataAnalyst::entry_sample(std::string_view) {
    return {};
}
std::string DataAnalyst::improve_prompt_text(std::string_view, std::string_view) {
    return {};
}
std::string DataAnalyst::ordinal_scale_prompt(std::string_view, const std::map<std::string, double>&,
                                              std::string_view) {
    return {};
}
std::string DataAnalyst::batch_prompt(const std::vector<std::string>&, std::string_view) {
    return {};
}
std::string DataAnalyst::regex_prompt(std::string_view, std::string_view) {
    return {};
}
std::optional<support::json> DataAnalyst::parse_ordinal_scale(std::string_view, std::string*) {
    return std::nullopt;
}
std::optional<std::string> DataAnalyst::ask(const std::string&, std::string*) const {
    return std::nullopt;
}

}  // namespace orvex
