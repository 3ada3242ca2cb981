#include "orvex_engine/entities/entity_graph.h"

namespace orvex::entities {

struct NameMatcher::Impl {};
NameMatcher::NameMatcher(const std::vector<std::string>&) : impl(std::make_unique<Impl>()) {}
NameMatcher::~NameMatcher() = default;
std::vector<size_t> NameMatcher::find(std::string_view) const {
    return {};
}
std::vector<std::string> sentences(std::string_view) {
    return {};
}
std::vector<Sentence> sentences_with_offsets(std::string_view) {
    return {};
}
EntityGraph build_entity_graph(const Classification&, std::string_view,
                               const std::vector<TimeSegmentRecord>&) {
    return {};
}
void force_directed_layout(std::vector<EntityNodeRecord>&, const std::vector<EntityEdgeRecord>&,
                           const LayoutOptions&) {}

}  // namespace orvex::entities
