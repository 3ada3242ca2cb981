// The Live Writer's entity highlighting over the saved entity networks.
#include "ui/writer/writer_entity_highlight.h"

#include "core/network/entity_network_store.h"
#include "core/writer/entity_highlight.h"
#include "ui/writer/writer_aid_widgets.h"
#include "ui/writer/writer_editor.h"

#include <QColor>
#include <QPlainTextEdit>
#include <QPointer>

#include <map>

namespace ui {

namespace writer = core::writer;

// Colours the entities of one saved network in the text. The networks are read afresh at each
// request: a message from the reader ends it, a single network is used at once, and otherwise a
// picker calls back with the chosen index. Both ways end in highlight_network(), which replaces
// the ranges of each entity tag in the editor.
WriterEntityHighlight::WriterEntityHighlight(WriterEditor& editor, QWidget* owner,
                                             std::function<void(const std::string&)> set_status,
                                             std::function<void(QWidget*)> picker_opened, QObject* parent)
    : QObject(parent),
      editor(editor),
      owner(owner),
      set_status(std::move(set_status)),
      picker_opened(std::move(picker_opened)) {}

WriterEntityHighlight::~WriterEntityHighlight() = default;

void WriterEntityHighlight::highlight_entities() {
    const writer::SavedNetworks saved = writer::read_saved_networks(core::ENTITY_NETWORKS_PATH());
    if (saved.message) {
        set_status(*saved.message);
        return;
    }
    if (saved.networks.size() == 1) {
        highlight_network(saved.networks.front());
        return;
    }
    pick_network(saved.networks);
}

void WriterEntityHighlight::pick_network(const std::vector<support::json>& networks) {
    std::vector<std::string> labels;
    for (const auto& network : networks) labels.push_back(writer::network_label(network));
    QPointer<WriterEntityHighlight> self(this);
    // Over the main window (the writer's owner); a press of a network goes on here.
    QWidget* over = owner->parentWidget() ? owner->parentWidget()->window() : owner;
    // The picker belongs to another window and may outlive this object, so the callback checks the
    // QPointer first. The networks are captured by copy because the caller's list is a local that
    // is gone once highlight_entities() returns. Labels and networks share one order, so the
    // chosen index fits both.
    auto* picker = new NetworkPicker(over, labels, [self, networks](size_t chosen) {
        if (self && chosen < networks.size()) self->highlight_network(networks[chosen]);
    });
    picker_opened(picker);
}

void WriterEntityHighlight::highlight_network(const support::json& network) {
    const auto types = writer::entity_types(network);
    for (const auto& [name, colour] : writer::ENTITY_TAGS) {
        QTextCharFormat format;
        format.setBackground(QColor(QString::fromLatin1(colour)));
        editor.set_tag_format(name, format);
    }
    // The ranges are found in the UTF-16 units of this text, the same units in which Qt counts
    // document positions.
    const QString all = editor.area()->toPlainText();
    std::map<std::string, writer::TextRanges> found;
    for (auto& [name, ranges] : writer::entity_ranges(units_of(all), types)) found[name] = std::move(ranges);
    // The earlier highlights give way to these; only the blocks where they differ are drawn again.
    for (const auto& [name, colour] : writer::ENTITY_TAGS) {
        // A tag without a match gets an empty list rather than being skipped, otherwise its
        // colours from an earlier network would stay in the text.
        auto it = found.find(name);
        editor.set_block_ranges(name, it == found.end() ? writer::TextRanges() : it->second);
    }
    editor.apply_markdown();
    // Counts the entries taken from the network, not the places coloured in the text.
    set_status(writer::highlighted_text(types.size()));
}

}  // namespace ui
