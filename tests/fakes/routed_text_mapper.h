#pragma once

#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/data/table_processor.h"

#include <memory>
#include <string>
#include <vector>

namespace fakes {

// A stand-in for the data analyst's batch mapping over any router, for tests
// and benchmarks of the table side: the prompt is the batch as a JSON list, and
// the reply's span from its first "[" to its last "]" is read as the answer.
// A failed reply or one without a list gives the batch back, as the analyst does.
class RoutedTextMapper : public orvex::TextValueMapper {
  public:
    RoutedTextMapper(std::shared_ptr<const orvex::ModelRouter> router, std::string model,
                     bool has_cloud = false)
        : router(std::move(router)), model(std::move(model)), has_cloud(has_cloud) {}

    std::vector<support::json> batch_process_text_values(const std::vector<std::string>& values_list,
                                                         const std::string&,
                                                         std::string* error = nullptr) const override {
        std::vector<support::json> fallback(values_list.begin(), values_list.end());
        auto failed = [&](const std::string& why) {
            if (error) *error = why;
            return fallback;
        };
        if (values_list.empty()) return {};
        orvex::ModelReply reply = router->generate(model, support::json(values_list).dump(), std::nullopt);
        if (reply.failed || !reply.text) return failed(reply.error.empty() ? "the call failed" : reply.error);
        const std::string& text = *reply.text;
        size_t a = text.find('['), b = text.rfind(']');
        if (a == std::string::npos || b == std::string::npos || b < a) return failed(orvex::NOT_A_JSON_LIST);
        support::json parsed = support::json::parse(text.substr(a, b - a + 1), nullptr, false);
        if (!parsed.is_array()) return failed(orvex::NOT_A_JSON_LIST);
        return std::vector<support::json>(parsed.begin(), parsed.end());
    }

    std::shared_ptr<const orvex::TextValueMapper> with_model(const std::string& model_name) const override {
        if (!has_cloud) return nullptr;
        return std::make_shared<RoutedTextMapper>(router, model_name, has_cloud);
    }

  private:
    std::shared_ptr<const orvex::ModelRouter> router;
    std::string model;
    bool has_cloud;
};

}  // namespace fakes
